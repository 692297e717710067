# Install-time steps of cmake/QvdInstall.cmake, run inside cmake_install.cmake.

function(_qvd_installed_path relative out)
  set(${out} "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${relative}" PARENT_SCOPE)
endfunction()

function(_qvd_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Install step failed: ${ARGN}\n${out}")
  endif()
endfunction()

# The program's build ID and its debug file, split off the built program once per build.
function(_qvd_debug_file built out_id out_file)
  execute_process(COMMAND ${QVD_READELF} --notes "${built}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE notes ERROR_QUIET)
  if(NOT result EQUAL 0 OR NOT notes MATCHES "Build ID: ([0-9a-f]+)")
    message(FATAL_ERROR "${built} has no build ID")
  endif()
  set(id ${CMAKE_MATCH_1})
  string(SUBSTRING ${id} 2 -1 rest)
  set(file "${QVD_DEBUG_STAGING}/${rest}.debug")
  if(NOT EXISTS "${file}" OR "${built}" IS_NEWER_THAN "${file}")
    # Written aside and renamed, so installs running at once never see half a file.
    file(MAKE_DIRECTORY "${QVD_DEBUG_STAGING}")
    string(RANDOM LENGTH 12 suffix)
    set(partial "${file}.${suffix}")
    _qvd_run(${QVD_OBJCOPY} --only-keep-debug --compress-debug-sections=zlib "${built}"
             "${partial}")
    file(CHMOD "${partial}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(RENAME "${partial}" "${file}")
  endif()
  set(${out_id} ${id} PARENT_SCOPE)
  set(${out_file} "${file}" PARENT_SCOPE)
endfunction()

# Replaces the installed copy of `built` with the stripped program linked to its debug file,
# then signs that as `identifier` (none: not signed).
function(qvd_install_finish_program built relative identifier codesign)
  _qvd_installed_path("${relative}" installed)
  _qvd_debug_file("${built}" id debug)
  _qvd_run(${QVD_STRIP} --strip-all --remove-section=.comment --remove-section=.note
           -o "${installed}" "${built}")
  _qvd_run(${QVD_OBJCOPY} "--add-gnu-debuglink=${debug}" "${installed}")
  file(CHMOD "${installed}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
       GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  if(identifier STREQUAL "")
    return()
  endif()
  if(QVD_RELEASE_SIGNING_KEY)
    set(identity --cert "${QVD_RELEASE_SIGNING_CERT}" --key "${QVD_RELEASE_SIGNING_KEY}")
    if(QVD_RELEASE_SIGNING_CHAIN)
      list(APPEND identity --chain "${QVD_RELEASE_SIGNING_CHAIN}")
    endif()
  else()
    set(identity --cert "${QVD_DEV_SIGNING_CERT}" --key "${QVD_DEV_SIGNING_KEY}")
  endif()
  _qvd_run("${codesign}" sign --identifier ${identifier} ${identity} "${installed}")
  file(CHMOD "${installed}.sig" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  message(STATUS "Signed: ${installed} as ${identifier}")
  set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} "${installed}.sig"
      PARENT_SCOPE)
endfunction()

# lib/debug/.build-id/xx/yyyy.debug, where debuggers look for a program's debug information.
function(qvd_install_debug_file built)
  _qvd_debug_file("${built}" id debug)
  string(SUBSTRING ${id} 0 2 head)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/${head}" TYPE FILE
       FILES "${debug}")
endfunction()

# The anchor the installed programs trust: the release anchor when one is given.
function(qvd_install_anchor relative)
  if(QVD_RELEASE_ANCHOR)
    get_filename_component(name "${QVD_RELEASE_ANCHOR}" NAME)
    set(anchor "${QVD_RELEASE_ANCHOR}")
  else()
    set(name quelna-development-anchor.pem)
    set(anchor "${QVD_DEV_ANCHOR}")
  endif()
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${relative}" TYPE FILE RENAME "${name}"
       FILES "${anchor}")
endfunction()
