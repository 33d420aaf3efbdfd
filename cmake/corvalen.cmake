# One static library per source folder: every .cpp that is not a test (or main.cpp) belongs to
# it, so adding a file needs no CMake edit. Every *_test.cpp becomes its own test program.

function(corvalen_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  foreach(x ${ARG_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  if(NOT srcs)
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# Test programs see the source tree and the shared corpus through these definitions. A folder
# whose tests drive its code through a higher layer (a reader's tests through the registry's
# document_parse) names that layer under EXTRA; the library itself never links upward.
function(corvalen_tests lib)
  if(NOT CORVALEN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "EXTRA" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    string(REPLACE "/" "_" prefix "${CMAKE_CURRENT_SOURCE_DIR}")
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "/" "_" relname "${rel}")
    set(exe "${relname}_${stem}")
    add_executable(${exe} ${t})
    target_link_libraries(${exe} PRIVATE ${lib} ${ARG_EXTRA} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${exe} PRIVATE
      CORVALEN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      CORVALEN_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
      CORVALEN_CORPUS_DIR="${CMAKE_SOURCE_DIR}/testdata/corpus"
      CORVALEN_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
  endforeach()
  # After the discovered tests of this folder: the weight of the heavy ones.
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_SOURCE_DIR}/tests/heavy_tests.cmake)
endfunction()
