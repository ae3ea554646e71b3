# hadrel_component(<target> DEPS <libs...> [TEST_DEPS <libs...>])
# One static library per component directory: src/**/*.cpp, public headers under
# include/, GoogleTest tests under tests/ built into <target>_tests.
function(hadrel_component target)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  target_precompile_headers(${target} REUSE_FROM hadrel_pch)

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(TOLVANE_BUILD_TESTS AND tests)
    add_executable(${target}_tests ${tests})
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_precompile_headers(${target}_tests REUSE_FROM hadrel_pch)
    gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "TOLVANE_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp")
  endif()
endfunction()
