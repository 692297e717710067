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
    target_compile_definitions(${name} PUBLIC QVD_VERSION="${PROJECT_VERSION}")
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARGN})
    target_compile_definitions(${name} INTERFACE QVD_VERSION="${PROJECT_VERSION}")
  endif()
endfunction()

# qvd_tests(folder lib): one GoogleTest executable per tests/<folder>/*Test.cpp.
function(qvd_tests folder lib)
  file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*Test.cpp)
  foreach(src ${found})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${name} PRIVATE ${lib} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE
      QVD_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
      QVD_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      QVD_BUILD_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${folder})
  endforeach()
endfunction()
