# Windows: the product, linked against the system's registry functions.
# Everything is linked statically, so the executables need no DLL beyond
# the system's own: a user copies one .exe, and nothing planted beside it
# can be loaded in its place.

enable_language(RC)
set(CMAKE_CXX_STANDARD_LIBRARIES "")
add_link_options(-static)
target_link_libraries(delete_key_tree PUBLIC advapi32 kernel32)

configure_file(src/remove-vendor-key.rc.in remove-vendor-key.rc @ONLY)
configure_file(src/remove-vendor-key.manifest.in remove-vendor-key.manifest @ONLY)
add_executable(remove-vendor-key src/main.cpp
               ${CMAKE_CURRENT_BINARY_DIR}/remove-vendor-key.rc)
target_link_libraries(remove-vendor-key PRIVATE delete_key_tree)
rvk_warnings(remove-vendor-key)
target_link_options(remove-vendor-key PRIVATE
  -Wl,--dynamicbase -Wl,--nxcompat -Wl,--tsaware
  $<$<NOT:$<CONFIG:Debug>>:-s>)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(RVK_BITS 32)
  target_link_options(remove-vendor-key PRIVATE -Wl,--subsystem,console:4.0)
else()
  set(RVK_BITS 64)
  target_link_options(remove-vendor-key PRIVATE
    -Wl,--subsystem,console -Wl,--high-entropy-va)
endif()

add_test(NAME pe_format
         COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP}
                 -DEXE=$<TARGET_FILE:remove-vendor-key> -DBITS=${RVK_BITS}
                 -P ${CMAKE_SOURCE_DIR}/cmake/check_pe.cmake)

# End-to-end tests: the program on a real registry. They run where the
# build's programs can run: on Windows itself, or under wine64 elsewhere.
add_executable(end_to_end_tests tests/e2e/end_to_end_test.cpp)
target_link_libraries(end_to_end_tests PRIVATE GTest::gtest_main advapi32)
rvk_warnings(end_to_end_tests)
add_dependencies(end_to_end_tests remove-vendor-key)

set(WINE64_LOADER /usr/lib/wine/wine64 CACHE FILEPATH "The wine64 loader")
# On Windows the tests would act on the registry of whoever runs them (they
# create and delete the vendor key and keys named like it), so they run there
# only when asked for.
option(RVK_E2E_ON_THIS_REGISTRY
       "On a Windows host, run the end-to-end tests on this user's registry" OFF)
if(CMAKE_HOST_WIN32)
  set(rvk_can_run ${RVK_E2E_ON_THIS_REGISTRY})
elseif(RVK_BITS EQUAL 64 AND EXISTS ${WINE64_LOADER})
  set(rvk_can_run TRUE)
  set(wine ${CMAKE_SOURCE_DIR}/tests/e2e/wine.sh)
  set(prefix ${CMAKE_BINARY_DIR}/wine-prefix)
  set_target_properties(end_to_end_tests PROPERTIES
    CROSSCOMPILING_EMULATOR "${wine};run;${prefix}")
  add_test(NAME wine_prefix_start COMMAND ${wine} start ${prefix})
  add_test(NAME wine_prefix_stop COMMAND ${wine} stop ${prefix})
  set_tests_properties(wine_prefix_start PROPERTIES FIXTURES_SETUP wine_prefix
                       ENVIRONMENT WINE64_LOADER=${WINE64_LOADER})
  set_tests_properties(wine_prefix_stop PROPERTIES FIXTURES_CLEANUP wine_prefix
                       ENVIRONMENT WINE64_LOADER=${WINE64_LOADER})
else()
  set(rvk_can_run FALSE)
endif()
if(rvk_can_run)
  gtest_discover_tests(end_to_end_tests DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK registry
               TIMEOUT 300 ENVIRONMENT WINE64_LOADER=${WINE64_LOADER})
endif()

# The benchmark against the platform's tree deleters; scripts/bench runs it.
add_executable(registry_bench bench/registry_bench.cpp)
target_link_libraries(registry_bench PRIVATE delete_key_tree shlwapi)
rvk_warnings(registry_bench)
