#!/usr/bin/env bash
# Tests of tools/wine.sh: whether a runtime can run here and why not, the
# probe, a program's exit code through a prefix of its own, the listing of
# a GoogleTest program, the prefixes it will and will not touch, and what a
# test that ctest kills leaves behind.
#
#   wine_test.sh CASE [RUNTIME DRIVER CMAKE CTEST]  (see lib/cases.sh)
#
# Only a_killed_test_leaves_nothing_behind takes the arguments: a runtime,
# the end-to-end driver of its build, and CMake's and ctest's paths.
set -uo pipefail
# shellcheck source=tests/tools/lib/cases.sh
source "$(dirname "$0")/lib/cases.sh"

# fake_wine PROGRAM [MAKES_PREFIX]: a stand-in for Wine's loader in
# $tmp/fake/wine: `--version` answers, `wineboot` writes a registry only
# when MAKES_PREFIX is given, and a program run does what PROGRAM says.
fake_wine() {
  local program=$1 makes_prefix=${2:-}
  mkdir -p "$tmp/fake"
  cat >"$tmp/fake/wine" <<EOF
#!/usr/bin/env bash
case \$1 in
  --version) echo wine-fake ;;
  wineboot) ${makes_prefix:+mkdir -p "\$WINEPREFIX" && touch "\$WINEPREFIX/user.reg"} ;;
  *) $program ;;
esac
EOF
  chmod +x "$tmp/fake/wine"
}

# The reasons a runtime cannot run, and the exit codes that tell
# scripts/install-deps whether installing would help. Shown on the 64-bit
# runtime, whose loader the tests can replace on any kernel.
can_run_names_the_reason() {
  printf '#!/bin/sh\necho "cannot load" >&2; exit 1\n' >"$tmp/broken"
  chmod +x "$tmp/broken"
  expect 3 "^the win64 runtime cannot run here: $tmp/none is not installed; scripts/install-deps installs it$" \
    env WINE64_LOADER="$tmp/none" "$wine" can-run win64
  expect 1 "^the win64 runtime cannot run here: $tmp/broken does not start: cannot load$" \
    env WINE64_LOADER="$tmp/broken" "$wine" can-run win64
  # A 32-bit runtime on a kernel that does not run 32-bit programs gives
  # that reason, installed or not: installing would not help.
  for runtime in wow64 win32; do
    if ! kernel_runs_32bit; then
      expect 1 "^the $runtime runtime cannot run here: this kernel does not run 32-bit programs" \
        env WINE32_LOADER="$tmp/none" "$wine" can-run "$runtime"
    else
      expect 3 "is not installed; scripts/install-deps installs it$" \
        env WINE32_LOADER="$tmp/none" "$wine" can-run "$runtime"
    fi
  done
  # And where it cannot run, the commands that would run a program skip,
  # saying why, or fail under RVK_FAIL_ON_SKIP.
  expect 77 "^skipped: the win64 runtime: $tmp/none is not installed" \
    env WINE64_LOADER="$tmp/none" "$wine" own win64 cmd /c exit 0
  expect 1 "^FAILED: the win64 runtime: $tmp/none is not installed.*RVK_FAIL_ON_SKIP" \
    env WINE64_LOADER="$tmp/none" RVK_FAIL_ON_SKIP=1 "$wine" own win64 cmd /c exit 0
  expect 77 "^skipped: the win64 runtime" \
    env WINE64_LOADER="$tmp/none" "$wine" start win64 "$tmp/prefix"
}

# The probe boots a fresh prefix and runs a program in it, which must exit
# with 42; each way that fails says so. Its mechanics, with stand-in
# loaders, and the whole of it on 64-bit Wine.
probe_boots_a_prefix_and_runs_a_program() {
  mkdir -p "$tmp/tmp"
  fake_wine "exit 0" makes_prefix
  expect 1 '^the win64 runtime cannot run here: a program in a fresh prefix exited with 0, not 42' \
    env TMPDIR="$tmp/tmp" WINE64_LOADER="$tmp/fake/wine" "$wine" probe win64
  fake_wine "exec sleep 600" makes_prefix
  expect 1 '^the win64 runtime cannot run here: a program in a fresh prefix did not finish within 2 s$' \
    env TMPDIR="$tmp/tmp" WINE64_LOADER="$tmp/fake/wine" RVK_WINE_BOOT_LIMIT=2 \
    "$wine" probe win64
  fake_wine "exit 42"
  expect 1 '^wine.sh: wineboot did not create ' \
    env TMPDIR="$tmp/tmp" WINE64_LOADER="$tmp/fake/wine" "$wine" probe win64
  # The probe removes its prefix, and nothing else, whatever happened.
  [[ -z $(ls -A "$tmp/tmp") ]] || fail "left behind: $(ls -A "$tmp/tmp")"
  local status=0
  "$wine" can-run win64 >/dev/null || status=$?
  ((status == 0)) || skip "$(cat "$tmp/out")"
  expect 0 '^the win64 runtime runs a program in a fresh prefix$' \
    env TMPDIR="$tmp/tmp" "$wine" probe win64
  [[ -z $(ls -A "$tmp/tmp") ]] || fail "left behind: $(ls -A "$tmp/tmp")"
  # Where a 32-bit runtime cannot run, the probe says why, as can-run does.
  for runtime in wow64 win32; do
    status=0
    "$wine" can-run "$runtime" >"$tmp/why" || status=$?
    if ((status != 0)); then
      # shellcheck disable=SC2016 # a sed expression
      expect 1 "^$(sed 's/[][\.*^$()+?{}|]/\\&/g' "$tmp/why")$" \
        "$wine" probe "$runtime"
    fi
  done
}

# use_a_template: the prefixes the case makes are copies of one template,
# booted once, which goes when the case ends.
use_a_template() {
  export RVK_WINE_TEMPLATES=$tmp/templates
  # shellcheck disable=SC2317 # called by cases.sh when the case ends
  case_cleanup() { "$wine" clean win64 >/dev/null 2>&1; }
}

# A program's exit code comes back through a prefix of its own, whatever
# it is; and a GoogleTest listing comes without Wine's CRs, and empty where
# the runtime cannot run.
own_gives_the_exit_code_and_gtest_lists_without_cr() {
  local status=0
  "$wine" can-run win64 >"$tmp/why" || skip "$(cat "$tmp/why")"
  # One prefix booted, the others its copies.
  use_a_template
  for code in 0 3 42; do
    expect "$code" '' "$wine" own win64 cmd /c exit "$code"
  done
  expect 0 'listed' "$wine" gtest win64 cmd /c echo listed --gtest_list_tests
  if grep -q $'\r' "$tmp/out"; then fail "the listing holds a CR"; fi
  expect 0 '' env WINE64_LOADER="$tmp/none" "$wine" gtest win64 cmd \
    --gtest_list_tests
  [[ ! -s $tmp/out ]] || fail "listed something where the runtime cannot run"
  expect 0 '' env WINE64_LOADER="$tmp/none" RVK_FAIL_ON_SKIP=1 "$wine" gtest \
    win64 cmd --gtest_list_tests
  [[ ! -s $tmp/out ]] || fail "listed something where the runtime cannot run"
  : "$status"
}

# Each copy of a template has a server folder of its own, apart from the
# template's and the other copies'. Shared, a copy whose folder reuses the
# inode of a copy just removed meets that one's server while it still shuts
# down, and its programs are killed with it (seen under load: a `reg add`
# "Killed").
copies_of_a_template_have_servers_of_their_own() {
  local i folders=()
  "$wine" can-run win64 >"$tmp/why" || skip "$(cat "$tmp/why")"
  use_a_template
  for i in 1 2; do
    wine_prefix win64 "$tmp/copy$i"
    "$wine" run win64 "$tmp/copy$i" cmd /c exit 0 </dev/null >"$tmp/run.log" 2>&1 ||
      fail "no program ran in a copy of the template: $(tr -d '\r' <"$tmp/run.log")"
    folders+=("$(cat "$tmp/copy$i/wineserver" 2>/dev/null)") ||
      skip "this Wine keeps no server folder's name in a prefix"
  done
  folders+=("$(cat "$tmp/templates/win64/wineserver")")
  if [[ ${folders[0]} == "${folders[1]}" || ${folders[0]} == "${folders[2]}" ||
    ${folders[1]} == "${folders[2]}" ]]; then
    fail "copies of the template share a server folder:" \
      "copy1 ${folders[0]}, copy2 ${folders[1]}, template ${folders[2]}"
  fi
  echo "server folders: copies ${folders[0]}, ${folders[1]}; template ${folders[2]}"
}

# wine.sh works only on prefixes of its own: given a folder that is not
# one, as a prefix or as a template, it refuses, names it, and starts,
# stops and removes nothing.
refuses_a_folder_it_did_not_make() {
  local command target status
  mkdir "$tmp/users-prefix"
  echo "mine" >"$tmp/users-prefix/user.reg"
  echo "mine" >"$tmp/a-file"
  for command in start run stop; do
    for target in "$tmp/users-prefix" "$tmp/a-file"; do
      status=0
      local args=("$command" win64 "$target")
      [[ $command != run ]] || args+=(cmd /c exit 0)
      RVK_WINE_PINNED=1 "$wine" "${args[@]}" >"$tmp/out" 2>&1 </dev/null ||
        status=$?
      if [[ $status != 1 ]]; then
        echo "FAILED: wine.sh $command on $target: exit code $status, expected 1"
        cat "$tmp/out"
        return 1
      fi
      has "$tmp/out" "refused: $target is not a throw-away prefix"
    done
  done
  [[ $(ls -A "$tmp/users-prefix") == user.reg && $(cat "$tmp/a-file") == mine ]]
  # Nor is a folder in the template's place its own.
  mkdir -p "$tmp/templates/win64"
  echo "mine" >"$tmp/templates/win64/user.reg"
  for command in template clean; do
    status=0
    RVK_WINE_PINNED=1 RVK_WINE_TEMPLATES=$tmp/templates \
      "$wine" "$command" win64 >"$tmp/out" 2>&1 </dev/null || status=$?
    [[ $status == 1 ]]
    has "$tmp/out" "refused: $tmp/templates/win64 is not a throw-away prefix"
  done
  [[ $(ls -A "$tmp/templates/win64") == user.reg ]]
  # An empty folder is not refused, and not removed either.
  mkdir "$tmp/empty"
  RVK_WINE_PINNED=1 "$wine" stop win64 "$tmp/empty" </dev/null
  [[ -d $tmp/empty ]]
}

# The processes whose WINEPREFIX is below $tmp, as "PID NAME" lines.
wine_processes() {
  local environ
  for environ in $(grep -lsz "^WINEPREFIX=$tmp/" /proc/[0-9]*/environ || true); do
    environ=${environ%/environ}
    echo "${environ#/proc/} $(cat "$environ/comm" 2>/dev/null)"
  done
}

# A test that ctest kills poisons no other: runs fixtures/killed, a ctest
# project whose test `killed` narrows HKCU\Software in its prefix and waits
# until ctest kills it (SIGKILL, which no trap sees) past its TIMEOUT.
# Wine's server and services outlive that kill; the fixture's cleanup
# (wine.sh clean) must stop every one of them and remove every prefix, and
# the test after it must find its own prefix untouched.
a_killed_test_leaves_nothing_behind() {
  runtime=$1
  local driver=$2 cmake=$3 ctest=$4
  # shellcheck disable=SC2317 # called by cases.sh when the case ends
  case_cleanup() {
    # A failed case leaves nothing either (the marked prefixes only).
    RVK_WINE_TEMPLATES=$tmp/templates "$wine" clean "$runtime" >/dev/null 2>&1
  }
  mkdir "$tmp/prefixes"
  "$cmake" -S "$root/tests/tools/fixtures/killed" -B "$tmp/build" \
    -DWINE_SH="$wine" -DRUNTIME="$runtime" \
    -DDRIVER="$driver" -DTEMPLATES="$tmp/templates" -DTMP="$tmp/prefixes" \
    >"$tmp/configure.log" 2>&1 || {
    cat "$tmp/configure.log"
    return 1
  }
  # Fails, as `killed` does.
  "$ctest" --test-dir "$tmp/build" -V >"$tmp/ctest.log" 2>&1 || true
  grep -E "^ *[0-9]+/[0-9]+ Test|^[0-9]+: (left behind|skipped|FAILED): " \
    "$tmp/ctest.log" | sed "s/^/  > /"
  if grep -q "^[0-9]*: skipped: " "$tmp/ctest.log"; then
    skip "$(grep -m 1 -o "skipped: .*" "$tmp/ctest.log" | sed 's/^skipped: //')"
  fi
  # ctest killed `killed`, leaving Wine running in its prefix (its server
  # at least), which only the cleanup can stop.
  grep -Eq 'Test +#[0-9]+: killed .*\*\*\*Timeout' "$tmp/ctest.log" ||
    fail "ctest did not kill the test 'killed' past its TIMEOUT"
  grep -Eq "^[0-9]+: left behind: wineserver" "$tmp/ctest.log" ||
    fail "the kill left no Wine server to stop: nothing was shown"
  if ! grep -Eq 'Test +#[0-9]+: later .* Passed' "$tmp/ctest.log"; then
    grep '^5: ' "$tmp/ctest.log" # its output
    fail "the test after the killed one found its prefix changed"
  fi
  grep -Eq 'Test +#[0-9]+: clean .* Passed' "$tmp/ctest.log" ||
    fail "the fixture's cleanup failed"
  local left
  left=$(wine_processes)
  if [[ -n $left ]]; then
    echo "$left"
    fail "these still run in the run's prefixes after its cleanup"
  fi
  # (Wine's own wine-XXXXXX folders, where its servers were, may stay.)
  if compgen -G "$tmp/prefixes/rvk-wine-*" >/dev/null || [[ -e $tmp/templates ]]; then
    fail "left on disk after the cleanup:" "$tmp"/prefixes/rvk-wine-* \
      "$tmp"/templates
  fi
  echo "the killed test's Wine was stopped, and its prefix removed, by the" \
    "cleanup; the test after it found its own prefix untouched"
}

cases=(
  can_run_names_the_reason
  probe_boots_a_prefix_and_runs_a_program
  own_gives_the_exit_code_and_gtest_lists_without_cr
  copies_of_a_template_have_servers_of_their_own
  refuses_a_folder_it_did_not_make
  a_killed_test_leaves_nothing_behind
)
run_case "$@"
