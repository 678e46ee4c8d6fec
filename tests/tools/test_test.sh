#!/usr/bin/env bash
# Tests of scripts/test, the real one, on a small project laid out as ours
# is (fixtures/counting, with presets named host, win32 and win64), in a
# folder of the test's own: scripts/test and tools/lib/ctest-brief as they
# are, and stand-ins for scripts/install-deps and tools/wine.sh, so that
# nothing is installed and no Wine runs. See lib/cases.sh for how to run
# one case.
set -uo pipefail
# shellcheck source=tests/tools/lib/cases.sh
source "$(dirname "$0")/lib/cases.sh"

project=$tmp/project
mkdir -p "$project/scripts" "$project/tools/lib"
cp "$root/tests/tools/fixtures/counting/"* "$project/"
cp "$root/scripts/test" "$project/scripts/"
cp "$root/tools/lib/ctest-brief" "$root/tools/lib/limits.sh" "$project/tools/lib/"
printf '#!/bin/sh\nexit 0\n' >"$project/scripts/install-deps"
# The stand-in notes each call, and the run's folder it was given; no Wine
# program runs.
# shellcheck disable=SC2016 # the stand-in's own $1 and $2
printf '#!/bin/sh\necho "$* in ${RVK_WINE_RUN:--}" >>"%s/wine-calls"\n[ "$1" = running ] && exit 0\necho "the $2 runtime cannot run here: a stand-in says so"\nexit 1\n' \
  "$project" >"$project/tools/wine.sh"
chmod +x "$project/scripts/install-deps" "$project/tools/wine.sh"

# run_test [FIXTURE [ARG...]]: runs the project's scripts/test with ARGs,
# the fixture's tests as FIXTURE (clean) says; its exit code in $status,
# its output in $tmp/out.
run_test() {
  status=0
  FIXTURE=${1:-} "$project/scripts/test" "${@:2}" >"$tmp/out" 2>&1 </dev/null ||
    status=$?
}

# stopped_the_wine: scripts/test asked wine.sh to stop the Wine of each
# runtime's tests in both Windows builds, once ctest had ended.
stopped_the_wine() {
  local preset runtime
  for preset in win32 win64; do
    for runtime in wow64 win32 win64; do
      grep -qxF "clean $runtime in $project/build/$preset/wine" \
        "$project/wine-calls" || {
        echo "FAILED: scripts/test did not stop the $runtime tests' Wine of" \
          "build/$preset; wine.sh was called so:"
        show "$project/wine-calls"
        return 1
      }
    done
  done
}

# ctest_closes: the output ends as ctest's run ends, with its count
# and nothing of ours after it.
ctest_closes() {
  sed -n '/^[0-9]*% tests passed, /,$p' "$tmp/out" >"$tmp/closing"
  [[ -s $tmp/closing ]] || { echo "FAILED: no closing count of ctest's:"; show "$tmp/out"; return 1; }
  if grep -Ev '^(|[0-9]+% tests passed, .*|Total Test time .*|The following tests (did not run|FAILED):|	 *[0-9]+ - .* \((Skipped|Failed|Not Run)\)|Errors while running CTest|Output from these tests are in: .*|Use "--rerun-failed --output-on-failure" to re-run the failed cases verbosely\.)$' \
    "$tmp/closing" | grep -v '^the last run'; then
    echo "FAILED: the lines above come after ctest's count, and are not ctest's"
    return 1
  fi
}

# Every way a test can end, in every preset, in one run: each failure makes
# the run fail, and is named with its first failure line before ctest's own
# count, which counts all of them; the skips are skips.
names_every_failure_and_exits_as_ctest_does() {
  run_test
  show "$tmp/out"
  ((status == 8)) || { echo "FAILED: exit code $status, not ctest's 8"; return 1; }
  # What a test quotes of a tested command's output ("  > ") is not its own
  # failure.
  if grep -E '^  [^ ]+: > ' "$tmp/out" >"$tmp/quoted"; then
    echo "FAILED: a test is named with a line it quotes from a tested command:"
    show "$tmp/quoted"
    return 1
  fi
  ctest_closes
  has "$tmp/out" "42% tests passed, 7 tests failed out of 12"
  has "$tmp/out" "  win32/build: FAILED: the win32 preset did not configure or build"
  has "$tmp/out" "  host/fails: FAILED: the frobnicator broke"
  has "$tmp/out" "  host/starts_the_prefix: no prefix: wineboot failed"
  has "$tmp/out" "  host/needs_the_prefix: Failed test dependencies: host/starts_the_prefix"
  has "$tmp/out" "  host/runs_a_missing_program: Unable to find executable"
  has "$tmp/out" "  win64/floods: FAILED: the first of many"
  # A message that names the file first is shown as far as its reason.
  has "$tmp/out" "  win64/checks_a_file: CMake Error at check.cmake:9 (message): /b/tool.exe: the manifest asks to run elevated"
  has "$tmp/out" "host/skips_by_exit_code (Skipped)"
  has "$tmp/out" "host/skips_like_googletest (Skipped)"
  # The three presets ran, each in the one run.
  for test in host/passes win64/passes win32/build; do
    grep -Eq "Test +#[0-9]+: $test " "$tmp/out" || { echo "FAILED: $test did not run"; return 1; }
  done
  # The build's own output is there, above the tests.
  has "$tmp/out" "== build win32"
  grep -q "broken.cpp" "$tmp/out"
}

passes_when_every_test_passes_or_skips() {
  run_test clean
  show "$tmp/out"
  ((status == 0)) || { echo "FAILED: exit code $status"; return 1; }
  ctest_closes
  has "$tmp/out" "100% tests passed, 0 tests failed out of 6"
  fails grep -q "Each failed test" "$tmp/out"
}

# A flood of lines from one test is cut to a count; its first lines and
# last lines are shown.
cuts_a_flood_to_a_count() {
  run_test
  has "$tmp/out" "FAILED: the first of many"
  has "$tmp/out" "... 451 lines cut (the whole output: build/all/Testing/Temporary/LastTest.log)"
  has "$tmp/out" "500"
  fails grep -qx "250" "$tmp/out"
  grep -qx "250" "$project/build/all/Testing/Temporary/LastTest.log"
}

# Before the tests, a line says how long the last run here took; and the
# run says why the 32-bit tests are skipped, in wine.sh's words. A second
# run in the same folder runs each test once: nothing of the first run's
# list of tests is kept.
says_how_long_and_why() {
  run_test clean
  has "$tmp/out" "no run here yet"
  has "$tmp/out" "32-bit Wine: the wow64 runtime cannot run here: a stand-in says so"
  run_test clean
  grep -Eq '^== test: .*the last run here took [0-9]+ min [0-9]+ s on [0-9]+ cores' \
    "$tmp/out" || { echo "FAILED: no line with the last run's time:"; show "$tmp/out"; return 1; }
  has "$tmp/out" "100% tests passed, 0 tests failed out of 6"
}

# As many tests run at once as there are cores that the CPU affinity mask
# allows.
runs_as_many_at_once_as_there_are_cores() {
  local real_ctest cpus count list
  real_ctest=$(command -v ctest)
  mkdir -p "$tmp/bin"
  cat >"$tmp/bin/ctest" <<STUB
#!/usr/bin/env bash
args=("\$@")
for ((i = 0; i < \${#args[@]}; i++)); do
  [[ \${args[i]} == -j ]] && echo "\${args[i + 1]}" >>"$tmp/jobs"
done
exec "$real_ctest" "\$@"
STUB
  chmod +x "$tmp/bin/ctest"
  read -ra cpus < <(/usr/bin/python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')
  for count in 1 2 "${#cpus[@]}"; do
    ((count <= ${#cpus[@]})) || continue
    list=$(IFS=,; echo "${cpus[*]:0:count}")
    rm -f "$tmp/jobs"
    PATH=$tmp/bin:$PATH taskset -c "$list" "$project/scripts/test" \
      >"$tmp/out" 2>&1 </dev/null || true
    [[ $(cat "$tmp/jobs") == "$count" ]] || {
      echo "FAILED: on $count core(s) (taskset -c $list), ctest ran with -j $(cat "$tmp/jobs")"
      return 1
    }
  done
}

# Tests picked by name, with ctest's -R; --help says how; and however the
# run ends, passed or stopped with Ctrl-C while tests run, it stops what
# Wine the tests left running. Stopped with Ctrl-C, it returns only once
# every test has ended: one that cleans up first is waited for, one that
# ignores Ctrl-C is killed a step later, named; and Ctrl-C never reaches
# the filter of ctest's output, which may be starting.
picks_tests_and_stops_wine_however_it_ends() {
  run_test clean -R 'win64/passes'
  ((status == 0)) || { echo "FAILED: -R: exit code $status"; show "$tmp/out"; return 1; }
  has "$tmp/out" "100% tests passed, 0 tests failed out of 1"
  stopped_the_wine
  expect 0 '^usage: scripts/test \[-R REGEX\]' "$project/scripts/test" --help
  # Ctrl-C reaches the whole foreground group: scripts/test, ctest, the
  # tests; here, a group of their own, which, unlike a background job of a
  # script, does not ignore SIGINT.
  rm -f "$project/wine-calls"
  # Whatever happens, the run goes with the case.
  # shellcheck disable=SC2317 # run by the case's exit
  case_cleanup() { kill -KILL -- "-$run" 2>/dev/null; }
  FIXTURE=waits RVK_HANG_SECONDS=2 setsid env --default-signal=INT,QUIT \
    "$project/scripts/test" >"$tmp/out" 2>&1 </dev/null &
  run=$!
  local start=$SECONDS filter ignored
  until [[ -e $project/build/host/waiting && -e $project/build/host/ignoring ]]; do
    kill -0 "$run" 2>/dev/null || { show "$tmp/out"; fail "the run ended before its tests started"; }
    ((SECONDS - start < 2 * limit_step)) || fail "the waiting tests never started"
    sleep 0.1
  done
  filter=$(pgrep -g "$run" -f "tools/lib/ctest-brief") ||
    fail "no filter of ctest's output runs in the run's group"
  ignored=$(sed -n 's/^SigIgn:[[:space:]]*//p' "/proc/$filter/status")
  ((0x$ignored & 2)) || fail "Ctrl-C would reach the filter of ctest's output (SigIgn $ignored)"
  kill -INT -- "-$run"
  # Waited for a step at most: a run that would wait for ever on a test
  # that ignores Ctrl-C fails here, rather than hang.
  start=$SECONDS
  while kill -0 "$run" 2>/dev/null; do
    if ((SECONDS - start >= limit_step)); then
      kill -KILL -- "-$run"
      fail "stopped with Ctrl-C, scripts/test still ran $limit_step s later"
    fi
    sleep 0.1
  done
  status=0
  wait "$run" || status=$?
  ((status == 130)) || { show "$tmp/out"; fail "stopped with Ctrl-C, yet exit code $status, not 130"; }
  ! grep -q '^Traceback' "$tmp/out" || { show "$tmp/out"; fail "stopped with Ctrl-C, a tool printed a traceback"; }
  [[ -e $project/build/host/ended ]] ||
    fail "stopped with Ctrl-C, scripts/test returned before a test that cleans up had ended"
  has "$tmp/out" "scripts/test: still running 2 s after the run ended, killed: "
  stopped_the_wine
  if grep -lszxF -- "RVK_TEST_RUN=$project" /proc/[0-9]*/environ; then
    fail "stopped with Ctrl-C, scripts/test returned with these of its run running"
  fi
}

cases=(
  names_every_failure_and_exits_as_ctest_does
  passes_when_every_test_passes_or_skips
  cuts_a_flood_to_a_count
  says_how_long_and_why
  runs_as_many_at_once_as_there_are_cores
  picks_tests_and_stops_wine_however_it_ends
)
run_case "$@"
