# tw_library(NAME DEPS ...): a static library from every .cpp under NAME/src.
# The repository root is the include root: #include "tw-protocol/src/base/error.hpp".
function(tw_library name)
  cmake_parse_arguments(TL "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${TL_DEPS})
endfunction()

# tw_tests(LIB): one GoogleTest program from every .cpp in LIB/tests, each test its own ctest case.
function(tw_tests lib)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT srcs)
    return()
  endif()
  set(exe ${lib}-tests)
  add_executable(${exe} ${srcs})
  target_link_libraries(${exe} PRIVATE ${lib} GTest::gtest GTest::gtest_main GTest::gmock ${ARGN})
  target_include_directories(${exe} PRIVATE ${PROJECT_BINARY_DIR}/generated)
  target_precompile_headers(${exe} REUSE_FROM tw-protocol)
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS unit)
endfunction()

# tw_fuzz(NAME LIBS...): a libFuzzer target (TW_FUZZ builds only) from
# fuzz/NAME.cpp of the calling folder, seeded from fuzz/corpus/NAME.
function(tw_fuzz name)
  if(NOT TW_FUZZ)
    return()
  endif()
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}.cpp)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY TW_FUZZ_TARGETS ${name})
  set_property(GLOBAL APPEND PROPERTY TW_FUZZ_LINES
               "${name}\t$<TARGET_FILE:${name}>\t${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name}")
endfunction()

# Paths the tests need, as a header rather than compile definitions so every
# target keeps the same flags and can share one precompiled header.
configure_file(${CMAKE_CURRENT_LIST_DIR}/test_paths.hpp.in ${PROJECT_BINARY_DIR}/generated/tw_test_paths.hpp @ONLY)
