# Hosts without Windows: the walk links against the in-memory registry, and
# the unit tests run here.

add_library(memreg STATIC memreg/mem_registry.cpp)
target_include_directories(memreg PUBLIC memreg)
rvk_warnings(memreg)
target_link_libraries(delete_key_tree PUBLIC memreg)

# The program's entry, under another name, so that the tests can call it
# and see what it names.
add_library(entry OBJECT src/main.cpp)
target_compile_definitions(entry PRIVATE main=RemoveVendorKeyMain)
target_link_libraries(entry PRIVATE delete_key_tree)
rvk_warnings(entry)

add_executable(unit_tests
  memreg/mem_registry_test.cpp
  tests/delete_key_tree_test.cpp
  tests/trace_checks.cpp
  tests/differential_test.cpp
  tests/entry_test.cpp
  tests/name_patterns_test.cpp
  tests/e2e/comparison.cpp
  tests/e2e/comparison_test.cpp
  $<TARGET_OBJECTS:entry>)
target_link_libraries(unit_tests PRIVATE delete_key_tree GTest::gtest_main)
rvk_warnings(unit_tests)
gtest_discover_tests(unit_tests TEST_FILTER -DifferentialTest.*
                     PROPERTIES TIMEOUT 120)
# The comparison with the model: 2000 random cases, the same ones every
# run (2 to 5 s under the sanitizers here, and once 54 s on a machine
# starved by other builds), with a limit of its own that only a hang
# reaches.
set(differential DifferentialTest.AgreesWithModelAndKeepsEverythingOutsideTheTree)
add_test(NAME ${differential}
         COMMAND unit_tests --gtest_filter=${differential})
set_tests_properties(${differential} PROPERTIES TIMEOUT 300
                     FAIL_REGULAR_EXPRESSION "Running 0 tests")

# Links `target` with walk_meter, which measures the walk apart from the
# in-memory registry: the registry functions and the C allocators are
# wrapped at link time.
function(rvk_meter_walk target)
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/walk_meter.cpp)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_options(${target} PRIVATE
    -Wl,--wrap=RegOpenKeyExA -Wl,--wrap=RegEnumKeyExA -Wl,--wrap=RegDeleteKeyA
    -Wl,--wrap=RegCloseKey -Wl,--wrap=malloc -Wl,--wrap=calloc
    -Wl,--wrap=realloc)
endfunction()

# The walk's heap allocations, counted apart from the in-memory registry's.
add_executable(allocation_tests tests/allocation_test.cpp)
target_link_libraries(allocation_tests PRIVATE delete_key_tree
                      GTest::gtest_main)
rvk_meter_walk(allocation_tests)
rvk_warnings(allocation_tests)
gtest_discover_tests(allocation_tests PROPERTIES TIMEOUT 60)

find_program(CLANG_FORMAT clang-format)
if(CLANG_FORMAT)
  file(GLOB_RECURSE formatted CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.h
       ${CMAKE_SOURCE_DIR}/memreg/*.cpp ${CMAKE_SOURCE_DIR}/memreg/*.h
       ${CMAKE_SOURCE_DIR}/tests/*.cpp ${CMAKE_SOURCE_DIR}/tests/*.h
       ${CMAKE_SOURCE_DIR}/bench/*.cpp ${CMAKE_SOURCE_DIR}/bench/*.h)
  add_test(NAME clang_format
           COMMAND ${CLANG_FORMAT} --dry-run -Werror ${formatted})
endif()

# The walk's own benchmark; scripts/bench runs it from a release build.
find_package(benchmark REQUIRED)
add_executable(walk_bench bench/walk_bench.cpp)
target_link_libraries(walk_bench PRIVATE delete_key_tree benchmark::benchmark)
rvk_meter_walk(walk_bench)
rvk_warnings(walk_bench)
# One short pass over every tree, so that a benchmark that no longer runs
# shows here rather than in scripts/bench.
add_test(NAME walk_bench_runs COMMAND walk_bench --benchmark_min_time=0.001)

# The scripts: how scripts/test-presets counts results, and what every
# script does with a command line it does not take.
rvk_script_cases(scripts tests/scripts/test_presets_test.sh)
rvk_script_cases(scripts tests/scripts/arguments_test.sh)
rvk_script_cases(scripts tests/scripts/wine_prefix_test.sh)

# The workflows cannot run here; each is checked against the workflow
# schema, with a validator from the npm registry (skipped without it).
file(GLOB workflows CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/.github/workflows/*.yml)
foreach(workflow IN LISTS workflows)
  get_filename_component(name ${workflow} NAME)
  add_test(NAME workflow/${name}
           COMMAND ${CMAKE_SOURCE_DIR}/tests/scripts/validate_workflow.sh
                   ${workflow} ${CMAKE_BINARY_DIR}/tools)
  set_tests_properties(workflow/${name} PROPERTIES SKIP_RETURN_CODE 77
                       TIMEOUT 420)
endforeach()

# What the release workflow runs besides scripts/release: the probes before
# the build (scripts/wine32-runs, cmake/check_mmap_rnd_bits.cmake) and the
# checks before publishing (scripts/release-tag-matches,
# scripts/release-is-new).
rvk_script_cases(workflow tests/workflow/steps_test.sh)
set_tests_properties(${RVK_CASE_TESTS} PROPERTIES TIMEOUT 120 ENVIRONMENT
  "CMAKE_COMMAND=${CMAKE_COMMAND}")
# These two boot a Wine prefix with wineboot, as the probe must: 15-30 s on
# a quiet machine, well over a minute loaded; the probe stops each Wine
# command past 300 s.
set_tests_properties(workflow/wine32_runs.on_this_machine
                     workflow/wine32_runs.mechanics_on_wine64
                     PROPERTIES TIMEOUT 600)
