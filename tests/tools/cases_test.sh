#!/usr/bin/env bash
# Tests of lib/cases.sh, the runner of the shell tests' cases: a skip says
# why, and fails under RVK_FAIL_ON_SKIP (a release's tests); and a case's
# Wine prefix goes when the case ends, however it ends. Each runs case
# scripts of the test's own. See lib/cases.sh for how to run one case.
set -uo pipefail
# shellcheck source=tests/tools/lib/cases.sh
source "$(dirname "$0")/lib/cases.sh"

# A skip is a skip, exit code 77 and its reason, unless RVK_FAIL_ON_SKIP is
# set: then a failure, saying why.
a_skip_fails_under_the_release_setting() {
  cat >"$tmp/skips.sh" <<CASE
#!/usr/bin/env bash
source "$root/tests/tools/lib/cases.sh"
skips() { skip "no frobnicator here"; }
cases=(skips)
run_case "\$@"
CASE
  chmod +x "$tmp/skips.sh"
  local rows=(
    # RVK_FAIL_ON_SKIP ("-": not set) | exit code | first line
    "-|77|skipped: no frobnicator here"
    "|77|skipped: no frobnicator here"
    "1|1|FAILED: no frobnicator here (RVK_FAIL_ON_SKIP is set: every test must run)"
  )
  local row setting want line status
  for row in "${rows[@]}"; do
    IFS='|' read -r setting want line <<<"$row"
    status=0
    (
      unset RVK_FAIL_ON_SKIP
      if [[ $setting != - ]]; then export RVK_FAIL_ON_SKIP=$setting; fi
      "$tmp/skips.sh" skips
    ) >"$tmp/out" 2>&1 </dev/null || status=$?
    if ((status != want)) || [[ $(head -n 1 "$tmp/out") != "$line" ]]; then
      echo "FAILED: with RVK_FAIL_ON_SKIP '$setting', exit code $status" \
        "(expected $want) and:"
      cat "$tmp/out"
      return 1
    fi
  done
}

# A case stops at the first command that fails, and its output names the
# command and its line: in the case's own body, in a function it calls, and
# in one whose output is thrown away; and expect's failure is named before
# anything the command it ran printed.
a_failing_command_is_named() {
  cat >"$tmp/fails.sh" <<CASE
#!/usr/bin/env bash
source "$root/tests/tools/lib/cases.sh"
helper() {
  test -e /absent/in-a-function
  echo "went on"
}
in_the_case() {
  test -e /absent/in-the-case
  echo "went on"
}
in_a_function() {
  helper
  echo "went on"
}
in_a_silenced_function() {
  helper >/dev/null 2>&1
  echo "went on"
}
by_expect() {
  expect 0 '' sh -c 'echo "FAILED: a line the command printed"; exit 3'
}
cases=(in_the_case in_a_function in_a_silenced_function by_expect)
run_case "\$@"
CASE
  chmod +x "$tmp/fails.sh"
  local rows=(
    # case | the command that fails
    "in_the_case|test -e /absent/in-the-case"
    "in_a_function|test -e /absent/in-a-function"
    "in_a_silenced_function|test -e /absent/in-a-function"
  )
  local row name command line status
  for row in "${rows[@]}"; do
    IFS='|' read -r name command <<<"$row"
    line=$(grep -n -m 1 -F -- "$command" "$tmp/fails.sh" | cut -d: -f1)
    status=0
    "$tmp/fails.sh" "$name" >"$tmp/out" 2>&1 </dev/null || status=$?
    if ((status == 0)) || grep -q "went on" "$tmp/out" ||
      ! grep -qxF "failed at line $line: $command" "$tmp/out"; then
      echo "FAILED: the case $name, which fails at line $line ($command)," \
        "did not stop there naming it (exit code $status); it said:"
      show "$tmp/out"
      return 1
    fi
  done
  # What a command that expect runs printed is set off: the first failure
  # line of the case is expect's own, which names the command.
  "$tmp/fails.sh" by_expect >"$tmp/out" 2>&1 </dev/null || true
  line=$(grep -m 1 '^FAILED' "$tmp/out")
  if [[ $line != "FAILED: sh -c "*": exit code 3, expected 0" ]]; then
    echo "FAILED: the case by_expect's first failure line is not expect's" \
      "own: $line; it said:"
    show "$tmp/out"
    return 1
  fi
}

# A case that cannot make its folder does not start: its paths, all below
# the folder, would otherwise name files below /.
a_case_without_its_folder_does_not_start() {
  cat >"$tmp/writes.sh" <<CASE
#!/usr/bin/env bash
source "$root/tests/tools/lib/cases.sh"
writes() { echo "started, with its folder at '\$tmp'"; }
cases=(writes)
run_case "\$@"
CASE
  chmod +x "$tmp/writes.sh"
  local status=0
  TMPDIR=$tmp/gone "$tmp/writes.sh" writes >"$tmp/out" 2>&1 </dev/null ||
    status=$?
  show "$tmp/out"
  ((status == 1)) || fail "exit code $status, expected 1"
  has "$tmp/out" "FAILED: cannot make the case's folder in $tmp/gone"
  if grep -q started "$tmp/out"; then fail "the case started"; fi
}

# A case's prefix (cases.sh's wine_prefix) is stopped and removed when the
# case ends: passed, failed, or stopped by a signal; and a case that leaves
# a Wine process running below its folder (a prefix it started otherwise)
# fails at once, naming it, and leaves nothing either. A case script of the
# test's own starts one, notes where, and ends each way; its prefixes are
# copies of the run's template.
a_case_leaves_no_wine_running() {
  run_prefix "$1"
  cat >"$tmp/a_case.sh" <<CASE
#!/usr/bin/env bash
source "$root/tests/tools/lib/cases.sh"
ends() {
  local prefix=\$tmp/prefix
  if [[ \$1 == leaks ]]; then
    "\$wine" start $runtime "\$prefix" >/dev/null
  else
    wine_prefix $runtime "\$prefix"
  fi
  "\$wine" run $runtime "\$prefix" cmd /c exit 0
  echo "\$prefix" >"$tmp/prefix-\$1"
  case \$1 in
    passed | leaks) ;;
    failed) false ;;
    stopped) kill -TERM \$\$; sleep 60 ;;
  esac
}
cases=(ends)
run_case "\$@"
CASE
  chmod +x "$tmp/a_case.sh"
  local rows=(
    # how it ends | its exit code | what it says
    "passed|0|"
    "failed|1|^failed at line [0-9]+: false"
    "stopped|143|"
    "leaks|1|^FAILED: the case left these running in its prefixes: .*wineserver"
  )
  local row how code says prefix left status
  for row in "${rows[@]}"; do
    IFS='|' read -r how code says <<<"$row"
    status=0
    "$tmp/a_case.sh" ends "$how" >"$tmp/case.log" 2>&1 </dev/null || status=$?
    prefix=$(cat "$tmp/prefix-$how") || { show "$tmp/case.log"; return 1; }
    left=$(wine_left_in "$(dirname "$prefix")")
    if [[ -n $left || -e $prefix ]]; then
      # Not left running past this test, whose prefix may be gone.
      stop_wine_in "$(dirname "$prefix")"
      show "$tmp/case.log"
      fail "a case that $how left its prefix $prefix${left:+ with these running: $left}"
    fi
    if ((status != code)) || { [[ -n $says ]] && ! grep -Eq "$says" "$tmp/case.log"; }; then
      show "$tmp/case.log"
      fail "a case that $how: exit code $status (expected $code)${says:+, and no line /$says/}"
    fi
    echo "a case that $how exited with $status, and left no prefix and no Wine process"
  done
}

cases=(a_skip_fails_under_the_release_setting a_failing_command_is_named
  a_case_without_its_folder_does_not_start a_case_leaves_no_wine_running)
run_case "$@"
