# Install rules (GNUInstallDirs). Three components:
#   runtime  bin/quelna-vd, bin/qvdctl, bin/qvd-codesign with the .sig of the signed ones,
#            libexec/quelna-vd/qvd-lsregister, share/quelna-vd/anchors
#   desktop  the desktop entry, icons, AppStream metainfo, manual pages, bash completion and
#            share/doc/quelna-vd
#   debug    lib/debug/.build-id/xx/yyyy.debug for each installed program
# and two that only the Debian packages take (deb, debug-doc).
# Installed programs are stripped (their debug information goes to the debug files) and
# signed after stripping, so each .sig covers exactly the installed program. The installed
# qvdctl forwards whatever its caller asks, so it gets the tools' own identity, which the
# helper serves its status and nothing else; only the build tree's qvdctl plays the host. The identity
# that signs them is the build's development one unless the QVD_RELEASE_* cache variables
# name a release key, certificate, chain and anchor.

option(QVD_PACKAGING_TESTS "Test the installs, the bundle and the Debian package" ON)
set(CMAKE_INSTALL_DOCDIR "share/doc/quelna-vd" CACHE PATH "Documentation folder")
include(GNUInstallDirs)

set(QVD_RELEASE_SIGNING_KEY "" CACHE FILEPATH
    "Private key (PEM) that signs the installed programs instead of the development key")
set(QVD_RELEASE_SIGNING_CERT "" CACHE FILEPATH
    "Code-signing certificate (PEM, subject OU the team) of QVD_RELEASE_SIGNING_KEY")
set(QVD_RELEASE_SIGNING_CHAIN "" CACHE FILEPATH
    "Intermediate certificates (PEM) put into each signature; may stay empty")
set(QVD_RELEASE_ANCHOR "" CACHE FILEPATH
    "Anchor certificate (PEM) that the installed programs trust instead of the development one")
if(QVD_RELEASE_SIGNING_KEY OR QVD_RELEASE_SIGNING_CERT OR QVD_RELEASE_ANCHOR)
  foreach(var QVD_RELEASE_SIGNING_KEY QVD_RELEASE_SIGNING_CERT QVD_RELEASE_ANCHOR)
    if(NOT EXISTS "${${var}}")
      message(FATAL_ERROR "${var} must name an existing file when a release identity is given")
    endif()
  endforeach()
endif()

# Fortified libc calls in everything that is installed (optimised builds only, where they work).
# (Programs may be defined in their own folders, so they are named.)
get_property(_qvd_targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
list(APPEND _qvd_targets quelna-vd qvdctl qvd-codesign qvd-lsregister)
list(REMOVE_DUPLICATES _qvd_targets)
foreach(target ${_qvd_targets})
  if(NOT TARGET ${target})
    continue()
  endif()
  get_target_property(type ${target} TYPE)
  if((target MATCHES "^qvd_" AND type STREQUAL "STATIC_LIBRARY") OR
     target MATCHES "^(quelna-vd|qvdctl|qvd-codesign|qvd-lsregister)$")
    set_property(TARGET ${target} APPEND PROPERTY COMPILE_OPTIONS
                 $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  endif()
endforeach()

set(QVD_INSTALL_SUPPORTED ON)
foreach(tool CMAKE_STRIP CMAKE_OBJCOPY CMAKE_READELF)
  if(NOT ${tool})
    message(WARNING "${tool} not found: the programs are not installable")
    set(QVD_INSTALL_SUPPORTED OFF)
  endif()
endforeach()
if(NOT QVD_SIGNING_ENABLED)
  message(WARNING "No signing identity: the installed programs would trust no peer")
  set(QVD_INSTALL_SUPPORTED OFF)
endif()

# Install-time steps; values given with -D to a direct `cmake -P cmake_install.cmake` win.
set(_qvd_install_defaults "")
foreach(var QVD_RELEASE_SIGNING_KEY QVD_RELEASE_SIGNING_CERT QVD_RELEASE_SIGNING_CHAIN
            QVD_RELEASE_ANCHOR)
  string(APPEND _qvd_install_defaults
         "if(NOT DEFINED ${var})\n  set(${var} \"${${var}}\")\nendif()\n")
endforeach()
string(APPEND _qvd_install_defaults "
set(QVD_DEV_SIGNING_KEY \"${QVD_SIGNING_KEY}\")
set(QVD_DEV_SIGNING_CERT \"${QVD_SIGNING_CERT}\")
set(QVD_DEV_ANCHOR \"${QVD_SIGNING_ANCHOR_CERT}\")
set(QVD_STRIP \"${CMAKE_STRIP}\")
set(QVD_OBJCOPY \"${CMAKE_OBJCOPY}\")
set(QVD_READELF \"${CMAKE_READELF}\")
set(QVD_DEBUG_STAGING \"${CMAKE_BINARY_DIR}/install-debug\")
include(\"${CMAKE_SOURCE_DIR}/cmake/QvdInstallSteps.cmake\")
")

if(QVD_INSTALL_SUPPORTED)
  install(CODE "${_qvd_install_defaults}" COMPONENT runtime)
  install(CODE "${_qvd_install_defaults}" COMPONENT debug)

  # program, destination folder, signing identifier (empty: not signed)
  set(_qvd_installed_programs
      "quelna-vd|${CMAKE_INSTALL_BINDIR}|me.vorlend.app.quelna.vd"
      "qvdctl|${CMAKE_INSTALL_BINDIR}|me.vorlend.app.quelna.vd.qvdctl"
      "qvd-codesign|${CMAKE_INSTALL_BINDIR}|"
      "qvd-lsregister|${CMAKE_INSTALL_LIBEXECDIR}/quelna-vd|")
  foreach(entry ${_qvd_installed_programs})
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 program)
    list(GET fields 1 destination)
    list(LENGTH fields count)
    set(identifier "")
    if(count GREATER 2)
      list(GET fields 2 identifier)
    endif()
    if(NOT TARGET ${program})
      continue()
    endif()
    install(TARGETS ${program} RUNTIME DESTINATION ${destination} COMPONENT runtime)
    install(CODE "qvd_install_finish_program(\"$<TARGET_FILE:${program}>\" \"${destination}/${program}\" \"${identifier}\" \"$<TARGET_FILE:qvd-codesign>\")"
            COMPONENT runtime)
    install(CODE "qvd_install_debug_file(\"$<TARGET_FILE:${program}>\")" COMPONENT debug)
  endforeach()
  install(CODE "qvd_install_anchor(\"${CMAKE_INSTALL_DATADIR}/quelna-vd/anchors\")"
          COMPONENT runtime)
endif()

# Desktop integration and documentation, made from packaging/.
set(QVD_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(QVD_GENERATED_DIR ${CMAKE_BINARY_DIR}/packaging)
set(QVD_APP_ID "me.vorlend.app.quelna.vd")
set(_qvd_generated "")

find_program(QVD_SCDOC_EXECUTABLE scdoc)
find_program(QVD_GZIP_EXECUTABLE gzip)
find_program(QVD_RSVG_CONVERT_EXECUTABLE rsvg-convert)

set(QVD_MAN_PAGES quelna-vd qvdctl qvd-codesign)
if(QVD_SCDOC_EXECUTABLE AND QVD_GZIP_EXECUTABLE)
  foreach(page ${QVD_MAN_PAGES})
    set(source ${QVD_PACKAGING_DIR}/man/${page}.1.scd)
    set(out ${QVD_GENERATED_DIR}/man/${page}.1)
    add_custom_command(OUTPUT ${out} ${out}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${QVD_GENERATED_DIR}/man
      COMMAND ${CMAKE_COMMAND} -DSCDOC=${QVD_SCDOC_EXECUTABLE} -DGZIP=${QVD_GZIP_EXECUTABLE}
              -DIN=${source} -DOUT=${out} -DVERSION=${PROJECT_VERSION}
              -P ${CMAKE_SOURCE_DIR}/cmake/QvdManPage.cmake
      DEPENDS ${source} ${CMAKE_SOURCE_DIR}/cmake/QvdManPage.cmake
      COMMENT "Manual page ${page}(1)" VERBATIM)
    list(APPEND _qvd_generated ${out}.gz)
    install(FILES ${out}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT desktop)
  endforeach()
else()
  message(WARNING "scdoc or gzip not found: no manual pages")
endif()

set(QVD_ICON_SIZES 16 22 24 32 48 64 128 256)
set(icon_svg ${QVD_PACKAGING_DIR}/icons/${QVD_APP_ID}.svg)
install(FILES ${icon_svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        COMPONENT desktop)
if(QVD_RSVG_CONVERT_EXECUTABLE)
  foreach(size ${QVD_ICON_SIZES})
    set(out ${QVD_GENERATED_DIR}/icons/${size}x${size}/${QVD_APP_ID}.png)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${QVD_GENERATED_DIR}/icons/${size}x${size}
      COMMAND ${QVD_RSVG_CONVERT_EXECUTABLE} --width ${size} --height ${size} --format png
              --output ${out} ${icon_svg}
      DEPENDS ${icon_svg} COMMENT "Icon ${size}×${size}" VERBATIM)
    list(APPEND _qvd_generated ${out})
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            COMPONENT desktop)
  endforeach()
else()
  message(WARNING "rsvg-convert not found: the icon is installed as SVG only")
endif()

if(QVD_GZIP_EXECUTABLE)
  set(out ${QVD_GENERATED_DIR}/changelog.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${QVD_GZIP_EXECUTABLE} -9 -n -c ${QVD_PACKAGING_DIR}/debian/changelog > ${out}
    DEPENDS ${QVD_PACKAGING_DIR}/debian/changelog COMMENT "Changelog" VERBATIM)
  list(APPEND _qvd_generated ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT desktop)
endif()
add_custom_target(qvd_packaging_files ALL DEPENDS ${_qvd_generated})

install(FILES ${QVD_PACKAGING_DIR}/desktop/${QVD_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT desktop)
install(FILES ${QVD_PACKAGING_DIR}/desktop/${QVD_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT desktop)
install(FILES ${QVD_PACKAGING_DIR}/completion/qvdctl
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT desktop)
install(FILES ${QVD_PACKAGING_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT desktop)
# Only the packages need these: lintian's overrides, and the debug package's documentation,
# which is the main package's as in Debian's own debug packages.
install(FILES ${QVD_PACKAGING_DIR}/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME quelna-vd
        COMPONENT deb EXCLUDE_FROM_ALL)
install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/doc\")
file(CREATE_LINK quelna-vd \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/doc/quelna-vd-dbgsym\" SYMBOLIC)"
        COMPONENT debug-doc EXCLUDE_FROM_ALL)
