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
# windres writes no list of the files it read, so the one the resource
# embeds is named here: a changed manifest must rebuild the .res.
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/remove-vendor-key.rc
  PROPERTIES OBJECT_DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/remove-vendor-key.manifest)
target_link_libraries(remove-vendor-key PRIVATE delete_key_tree)
rvk_warnings(remove-vendor-key)
# No link time in the header, so that the same sources give the same bytes
# and anyone can check a published exe against them.
target_link_options(remove-vendor-key PRIVATE
  -Wl,--dynamicbase -Wl,--nxcompat -Wl,--tsaware -Wl,--no-insert-timestamp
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
add_test(NAME reproducible
         COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_SOURCE_DIR}
                 -DEXE=$<TARGET_FILE:remove-vendor-key>
                 -DWORK=${CMAKE_BINARY_DIR}/reproducible
                 -DTOOLCHAIN=${CMAKE_TOOLCHAIN_FILE}
                 -DBUILD_TYPE=${CMAKE_BUILD_TYPE}
                 -P ${CMAKE_SOURCE_DIR}/cmake/check_reproducible.cmake)

# End-to-end tests: the program on a real registry. The driver builds trees,
# runs the program beside it as a separate process, and compares the whole
# of HKEY_CURRENT_USER before and after; registry_writer is the other
# process that writes into the tree while the program removes it.
add_executable(end_to_end_tests tests/e2e/end_to_end_test.cpp
               tests/e2e/driver_main.cpp tests/e2e/process.cpp
               tests/e2e/registry_keys.cpp tests/e2e/security.cpp
               tests/e2e/snapshot.cpp tests/e2e/comparison.cpp)
target_link_libraries(end_to_end_tests PRIVATE GTest::gtest advapi32 ntdll)
# The tests' shared names (tests/vendor_key.h, tests/link_cases.h), and the
# registry declarations the latter uses.
target_include_directories(end_to_end_tests PRIVATE ${CMAKE_SOURCE_DIR}/src
                           ${CMAKE_SOURCE_DIR}/tests)
rvk_warnings(end_to_end_tests)
# registry_noise writes where other processes write on a live profile, for
# the rehearsal of the Windows job (scripts/windows-job).
foreach(helper registry_writer registry_noise)
  add_executable(${helper} tests/e2e/${helper}.cpp)
  target_link_libraries(${helper} PRIVATE advapi32)
  target_include_directories(${helper} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  rvk_warnings(${helper})
endforeach()
add_dependencies(end_to_end_tests remove-vendor-key registry_writer
                 registry_noise)

# The Windows job's tools (see tests/windows/run-release-tests.cmd):
# check_sums checks a release against its SHA256SUMS through Windows' own
# hashing, and deletes_a_bystander is a broken product the job must fail on.
add_executable(check_sums tests/windows/check_sums.cpp)
target_link_libraries(check_sums PRIVATE bcrypt)
rvk_warnings(check_sums)
add_executable(deletes_a_bystander tests/windows/deletes_a_bystander.cpp)
target_link_libraries(deletes_a_bystander PRIVATE delete_key_tree)
target_include_directories(deletes_a_bystander PRIVATE ${CMAKE_SOURCE_DIR}/tests)
rvk_warnings(deletes_a_bystander)

# Registers every end-to-end test once for `runtime` (see tests/e2e/wine.sh),
# as "<runtime>/Suite.Name". The tests are found in the source, so listing
# them starts no Wine. Each runs in a Wine prefix of its own, a copy of the
# runtime's template, which a fixture boots once per ctest run; so they run
# side by side, and a test that is killed harms none of the others. The
# fixture's cleanup stops and removes the template and every prefix made
# from it, also those of a test that was killed before it could.
function(rvk_e2e_runtime runtime)
  set(wine ${CMAKE_SOURCE_DIR}/tests/e2e/wine.sh)
  add_test(NAME ${runtime}/wine_template COMMAND ${wine} template ${runtime})
  add_test(NAME ${runtime}/wine_template_clean
           COMMAND ${wine} clean ${runtime})
  # wineboot takes 15-30 s on a quiet machine, the cleanup a few seconds.
  set_tests_properties(${runtime}/wine_template PROPERTIES
    FIXTURES_SETUP wine_${runtime} TIMEOUT 600)
  set_tests_properties(${runtime}/wine_template_clean PROPERTIES
    FIXTURES_CLEANUP wine_${runtime} TIMEOUT 300)
  set(tests ${runtime}/wine_template ${runtime}/wine_template_clean)

  set(source ${CMAKE_SOURCE_DIR}/tests/e2e/end_to_end_test.cpp)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} text)
  # Any spacing, line breaks included: clang-format wraps long headers.
  set(sp "[ \t\r\n]*")
  set(test_regex
      "TEST(_F|_P)?${sp}\\(${sp}([A-Za-z0-9_]+)${sp},${sp}([A-Za-z0-9_]+)${sp}\\)")
  string(REGEX MATCHALL "\n${test_regex}" found "${text}")
  set(registered "")
  set(e2e_tests "")
  foreach(hit IN LISTS found)
    string(REGEX MATCH "${test_regex}" _ "${hit}")
    set(name ${CMAKE_MATCH_2}.${CMAKE_MATCH_3})
    list(APPEND registered ${name})
    set(filter ${name})
    if(CMAKE_MATCH_1 STREQUAL "_P")  # every instance of the test
      set(filter */${name}/*)
    endif()
    add_test(NAME ${runtime}/${name}
             COMMAND ${wine} own ${runtime}
                     $<TARGET_FILE:end_to_end_tests> --gtest_filter=${filter})
    # A filter that matches nothing would pass without testing anything,
    # and a test that skips itself (GTEST_SKIP) must show as skipped.
    set_tests_properties(${runtime}/${name} PROPERTIES
      FAIL_REGULAR_EXPRESSION "Running 0 tests"
      SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
    list(APPEND e2e_tests ${runtime}/${name})
  endforeach()
  # And a test the pattern above missed would never run: the driver's own
  # list must be exactly what was registered.
  add_test(NAME ${runtime}/registered_tests_match
           COMMAND ${CMAKE_SOURCE_DIR}/tests/e2e/check_registered.sh
                   ${runtime} $<TARGET_FILE:end_to_end_tests> ${registered})
  list(APPEND e2e_tests ${runtime}/registered_tests_match)
  # Each takes 1-10 s on a quiet machine. wine.sh stops the driver past
  # RVK_WINE_LIMIT, saying so, before ctest would kill it.
  set_tests_properties(${e2e_tests} PROPERTIES
    FIXTURES_REQUIRED wine_${runtime} TIMEOUT 400)
  list(APPEND tests ${e2e_tests})

  # The suite as the Windows job runs it (run-release-tests.cmd), with
  # registry_noise writing in random places: it passes on the product, fails
  # on one that deletes a bystander or a foreign key, and fails on a skip
  # unless RVK_ALLOW_SKIPS names it (see tests/e2e/noise_test.sh). A case
  # takes 3-25 s on a quiet machine; each of its Wine commands has a time
  # limit of its own, the whole job's 300 s.
  rvk_script_cases(${runtime}/release_job tests/e2e/noise_test.sh ${runtime}
                   $<TARGET_FILE_DIR:end_to_end_tests> ${CMAKE_SOURCE_DIR})
  set_tests_properties(${RVK_CASE_TESTS} PROPERTIES
    FIXTURES_REQUIRED wine_${runtime} TIMEOUT 600)
  list(APPEND tests ${RVK_CASE_TESTS})

  # A test that ctest kills leaves nothing running, and nothing for the
  # tests after it to find: in a ctest run of its own (about 90 s on a quiet
  # machine, a minute of it waiting for the kill).
  rvk_script_cases(${runtime}/killed tests/e2e/killed_run_test.sh ${runtime}
                   $<TARGET_FILE:end_to_end_tests> ${CMAKE_COMMAND}
                   ${CMAKE_CTEST_COMMAND})
  set_tests_properties(${RVK_CASE_TESTS} PROPERTIES TIMEOUT 900)
  list(APPEND tests ${RVK_CASE_TESTS})
  set_tests_properties(${tests} PROPERTIES SKIP_RETURN_CODE 77
                       ENVIRONMENT "${RVK_WINE_ENVIRONMENT}")
  set_tests_properties(${e2e_tests} PROPERTIES
    ENVIRONMENT "${RVK_WINE_ENVIRONMENT};RVK_WINE_LIMIT=300")
endfunction()

set(WINE64_LOADER /usr/lib/wine/wine64 CACHE FILEPATH "The wine64 loader")
set(WINE32_LOADER /usr/lib/wine/wine CACHE FILEPATH
    "The loader of 32-bit Wine, which may not run on this kernel")
# The environment of every test that runs Wine: the loaders, and the folder
# of the prefixes the fixtures boot, which tests/e2e/wine.sh copies.
set(RVK_WINE_ENVIRONMENT WINE64_LOADER=${WINE64_LOADER}
    WINE32_LOADER=${WINE32_LOADER}
    RVK_WINE_TEMPLATES=${CMAKE_BINARY_DIR}/wine-templates)
# On Windows the tests would act on the registry of whoever runs them (they
# create and delete the vendor key and keys named like it), so they run there
# only when asked for.
option(RVK_E2E_ON_THIS_REGISTRY
       "On a Windows host, run the end-to-end tests on this user's registry" OFF)
if(CMAKE_HOST_WIN32)
  if(RVK_E2E_ON_THIS_REGISTRY)
    gtest_discover_tests(end_to_end_tests PROPERTIES RESOURCE_LOCK registry
                         TIMEOUT 300)
  endif()
elseif(RVK_BITS EQUAL 32)
  # The product on 64-bit Windows, the common case, and on 32-bit Windows.
  # Where 32-bit Wine cannot run, these tests are skipped, saying why.
  rvk_e2e_runtime(wow64)
  rvk_e2e_runtime(win32)
elseif(EXISTS ${WINE64_LOADER})
  rvk_e2e_runtime(win64)
endif()

# check_sums, on good and bad releases, in a prefix of its own on the
# product's common runtime: a few seconds on a quiet machine, each Wine
# command stopped past 120 s.
if(NOT CMAKE_HOST_WIN32 AND (RVK_BITS EQUAL 32 OR EXISTS ${WINE64_LOADER}))
  if(RVK_BITS EQUAL 32)
    set(runtime wow64)
  else()
    set(runtime win64)
  endif()
  add_test(NAME ${runtime}/check_sums
           COMMAND ${CMAKE_SOURCE_DIR}/tests/windows/check_sums_test.sh
                   ${runtime} $<TARGET_FILE:check_sums>)
  set_tests_properties(${runtime}/check_sums PROPERTIES
    FIXTURES_REQUIRED wine_${runtime} SKIP_RETURN_CODE 77 TIMEOUT 600
    ENVIRONMENT "${RVK_WINE_ENVIRONMENT}")

  # The product lists no folder for a wildcard among its arguments, and
  # neither does its entry linked with a runtime that expands them.
  add_library(globbing_runtime STATIC tests/windows/globbing_runtime.cpp)
  add_executable(remove-vendor-key-globbing src/main.cpp)
  target_link_libraries(remove-vendor-key-globbing PRIVATE delete_key_tree
                        globbing_runtime)
  rvk_warnings(remove-vendor-key-globbing)
  add_test(NAME ${runtime}/lists_no_folder
           COMMAND ${CMAKE_SOURCE_DIR}/tests/windows/lists_no_folder_test.sh
                   ${runtime} $<TARGET_FILE:remove-vendor-key>
                   $<TARGET_FILE:remove-vendor-key-globbing>)
  set_tests_properties(${runtime}/lists_no_folder PROPERTIES
    FIXTURES_REQUIRED wine_${runtime} SKIP_RETURN_CODE 77 TIMEOUT 600
    ENVIRONMENT "${RVK_WINE_ENVIRONMENT}")
endif()

# scripts/run on each runtime: a removal that a key refuses, and which
# folders it takes for a Wine prefix. 15-50 s each on a quiet machine; see
# run_test.sh for the limits of each step.
if(NOT CMAKE_HOST_WIN32)
  if(RVK_BITS EQUAL 32)
    set(runtimes wow64 win32)
  else()
    set(runtimes win64)
  endif()
  foreach(runtime IN LISTS runtimes)
    rvk_script_cases(${runtime}/run tests/release/run_test.sh ${runtime}
                     $<TARGET_FILE:end_to_end_tests>)
    set_tests_properties(${RVK_CASE_TESTS} PROPERTIES
      FIXTURES_REQUIRED wine_${runtime} TIMEOUT 900
      ENVIRONMENT "${RVK_WINE_ENVIRONMENT}")
  endforeach()
endif()

# The release, from the product of this build: packing, signing, the
# folders the packing scripts write to, the gate of scripts/release; and the
# rehearsal of the workflow's Windows job on it (scripts/windows-job), whose
# cases take turns, as each runs the whole end-to-end suite. Those that run
# Wine do so in prefixes of their own, copied from the WoW64 template.
if(NOT CMAKE_HOST_WIN32 AND RVK_BITS EQUAL 32)
  rvk_script_cases(release tests/release/release_test.sh)
  set_tests_properties(release/signed_exe_removes_a_tree_under_wine PROPERTIES
    FIXTURES_REQUIRED wine_wow64 TIMEOUT 600
    ENVIRONMENT "${RVK_WINE_ENVIRONMENT}")
  rvk_script_cases(rehearsal tests/windows/rehearsal_test.sh)
  set_tests_properties(${RVK_CASE_TESTS} PROPERTIES RESOURCE_LOCK rehearsal
    FIXTURES_REQUIRED wine_wow64 TIMEOUT 1200
    ENVIRONMENT "${RVK_WINE_ENVIRONMENT}")
endif()

# The benchmark against the platform's tree deleters; scripts/bench runs it.
add_executable(registry_bench bench/registry_bench.cpp)
target_link_libraries(registry_bench PRIVATE delete_key_tree shlwapi)
rvk_warnings(registry_bench)

# The stack the deepest walk takes, from the frames of the library object the
# product links, against the exe's reserve and the figure README.md states.
add_test(NAME deepest_walk_stack
         COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP}
                 -DOBJECT=$<TARGET_OBJECTS:delete_key_tree>
                 -DEXE=$<TARGET_FILE:remove-vendor-key> -DBITS=${RVK_BITS}
                 -DSOURCE=${CMAKE_SOURCE_DIR}
                 -P ${CMAKE_SOURCE_DIR}/cmake/check_stack.cmake)
