# The portable bundle and the Debian package, both made from the install rules of
# cmake/QvdInstall.cmake.
#   cmake --build build --target bundle   build/bundle/Quelna Virtual Display.app
#   cmake --build build --target package  build/quelna-vd_<version>_<arch>.deb and its
#                                         -dbgsym package (or: cd build && cpack -G DEB)

set(QVD_BUNDLE_NAME "Quelna Virtual Display.app")
set(QVD_BUNDLE_PARENT ${CMAKE_BINARY_DIR}/bundle)
set(QVD_PACKAGE_NAME quelna-vd)
set(QVD_PACKAGE_MAINTAINER "Quelna Virtual Display Developers <packages@vorlend.me>"
    CACHE STRING "Maintainer field of the Debian package")

# The bundle is an install prefix named *.app: bin/, libexec/quelna-vd/, share/ with the
# anchors, everything but the debug files. The same script serves the target and the tests.
configure_file(${CMAKE_SOURCE_DIR}/cmake/QvdBundle.cmake.in ${CMAKE_BINARY_DIR}/QvdBundle.cmake
               @ONLY)
add_custom_target(bundle
  COMMAND ${CMAKE_COMMAND} "-DQVD_BUNDLE_PARENT=${QVD_BUNDLE_PARENT}"
          -P ${CMAKE_BINARY_DIR}/QvdBundle.cmake
  COMMENT "Making ${QVD_BUNDLE_PARENT}/${QVD_BUNDLE_NAME}"
  VERBATIM)
foreach(target quelna-vd qvdctl qvd-codesign qvd-lsregister qvd_packaging_files)
  if(TARGET ${target})
    add_dependencies(bundle ${target})
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QVD_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Vorlend")
set(CPACK_PACKAGE_CONTACT "${QVD_PACKAGE_MAINTAINER}")
# No package-wide summary: each package's description starts with its own.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES OFF)  # stripped and signed by the install rules already
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QVD_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_MAIN_PACKAGE_NAME ${QVD_PACKAGE_NAME})
set(CPACK_DEBIAN_MAIN_DESCRIPTION
"companion helper that gives Quelna a virtual display
Quelna Virtual Display is the companion helper of the Quelna desktop
application, which streams a second screen to a phone or tablet. The helper
owns at most one virtual display, serves the Quelna app over a local socket
under a renewed lease, and shows a status menu with four display presets,
the position beside the main display and launch at login.
.
This package also carries qvdctl, the host developer's command-line client,
and qvd-codesign, which signs programs and checks their signatures.")
set(CPACK_DEBIAN_DBGSYM_PACKAGE_NAME ${QVD_PACKAGE_NAME}-dbgsym)
set(CPACK_DEBIAN_DBGSYM_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_DBGSYM_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DBGSYM_PACKAGE_DEPENDS "${QVD_PACKAGE_NAME} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DBGSYM_DESCRIPTION "debug symbols for ${QVD_PACKAGE_NAME}
The debug information of the programs of ${QVD_PACKAGE_NAME}, found by their build IDs
under /usr/lib/debug/.build-id.")

include(CPack)
cpack_add_component_group(main)
cpack_add_component_group(dbgsym)
cpack_add_component(runtime GROUP main)
cpack_add_component(desktop GROUP main)
cpack_add_component(deb GROUP main)
cpack_add_component(debug GROUP dbgsym)
cpack_add_component(debug-doc GROUP dbgsym)
