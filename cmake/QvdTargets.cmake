# qvd_library(name dirs deps...): a static library of every .cpp in the folders
# (an interface library while a folder is still empty).
function(qvd_library name dirs)
  set(sources "")
  foreach(dir ${dirs})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  # The program entry and its choice of implementations belong to the program.
  list(FILTER sources EXCLUDE REGEX "/(DisplayHelperMain|DisplayBackendChoice)\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# qvd_platform_seams(name): the seam library. Some seams are free functions (dispatch,
# process facts) that an implementation library defines, so the seams name, in each program
# that links them, the implementations that program chose: the linker then finds those
# definitions after the logic that calls them.
function(qvd_platform_seams name)
  target_link_libraries(${name} PUBLIC "$<TARGET_PROPERTY:QVD_PLATFORM_IMPLEMENTATIONS>")
endfunction()

# qvd_use_platform(target impls...): the platform implementations (the Linux rooms,
# qvd_platform_sim, a backend's library) a program or test runs on.
function(qvd_use_platform target)
  set_property(TARGET ${target} APPEND PROPERTY QVD_PLATFORM_IMPLEMENTATIONS ${ARGN})
  target_link_libraries(${target} PRIVATE ${ARGN})
endfunction()

# qvd_program(name SOURCES files... LIBS libs... PLATFORM impls...): one program of the
# build, linked with the logic it runs and the implementations it runs on.
function(qvd_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBS;PLATFORM")
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS})
  if(arg_PLATFORM)
    qvd_use_platform(${name} ${arg_PLATFORM})
  endif()
endfunction()

# qvd_tests(folder LIBS libs... [PLATFORM impls...] [LABELS labels...] [SLOW tests...]):
# one GoogleTest executable per tests/<folder>/*Test.cpp. Every test is labelled with the
# folder and LABELS (e.g. `slow` for a whole folder); the tests named in SLOW (Suite.Test)
# are labelled `slow` as well, so `ctest -LE slow` leaves them out.
function(qvd_tests folder)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LIBS;PLATFORM;LABELS;SLOW")
  file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*Test.cpp)
  foreach(src ${found})
    get_filename_component(name ${src} NAME_WE)
    qvd_program(${name} SOURCES ${src} LIBS ${arg_LIBS} GTest::gtest GTest::gmock
                GTest::gtest_main PLATFORM ${arg_PLATFORM})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_compile_definitions(${name} PRIVATE
      QVD_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
      QVD_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      QVD_BUILD_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST qvd_tests_${name}
                         PROPERTIES LABELS ${folder})
    if(arg_LABELS OR arg_SLOW)
      # gtest_discover_tests passes a property's value on as separate words, so a second
      # label cannot go through it: a script CTest reads after the discovered list sets
      # the whole list per test.
      set(labels ${folder} ${arg_LABELS})
      set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
      file(WRITE ${script}
        "set(qvd_slow [==[${arg_SLOW}]==])\n"
        "foreach(qvd_test IN LISTS qvd_tests_${name})\n"
        "  list(FIND qvd_slow \"\${qvd_test}\" qvd_at)\n"
        "  if(qvd_at GREATER -1)\n"
        "    set_tests_properties(\"\${qvd_test}\" PROPERTIES LABELS [==[${labels};slow]==])\n"
        "  else()\n"
        "    set_tests_properties(\"\${qvd_test}\" PROPERTIES LABELS [==[${labels}]==])\n"
        "  endif()\n"
        "endforeach()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
    endif()
  endforeach()
endfunction()
