#!/usr/bin/env bash
# A test that ctest kills poisons no other: runs tests/e2e/killed_fixture,
# a ctest project whose test `killed` narrows HKCU\Software in its prefix
# and waits until ctest kills it (SIGKILL, which no trap sees) past its
# TIMEOUT. Wine's server and services outlive that kill; the fixture's
# cleanup (wine.sh clean) must stop every one of them and remove every
# prefix, and the test after it must find its own prefix untouched.
#
#   killed_run_test.sh CASE RUNTIME DRIVER CMAKE CTEST  (see tests/lib/cases.sh)
#
# Exits 77 where the runtime cannot run.
set -uo pipefail
source "$(dirname "$0")/../lib/cases.sh"

# The processes whose WINEPREFIX is below $tmp, as "PID NAME" lines.
wine_processes() {
  local environ
  for environ in $(grep -lsz "^WINEPREFIX=$tmp/" /proc/[0-9]*/environ || true); do
    environ=${environ%/environ}
    echo "${environ#/proc/} $(cat "$environ/comm" 2>/dev/null)"
  done
}

fail() {
  echo "FAILED: $*"
  return 1
}

case_cleanup() {
  # A failed case leaves nothing either (the marked prefixes only).
  RVK_WINE_TEMPLATES=$tmp/templates "$root/tests/e2e/wine.sh" clean \
    "${runtime:-win64}" >/dev/null 2>&1
}

a_killed_test_leaves_nothing_behind() {
  runtime=$1
  local driver=$2 cmake=$3 ctest=$4
  mkdir "$tmp/prefixes"
  "$cmake" -S "$root/tests/e2e/killed_fixture" -B "$tmp/build" \
    -DWINE_SH="$root/tests/e2e/wine.sh" -DRUNTIME="$runtime" \
    -DDRIVER="$driver" -DTEMPLATES="$tmp/templates" -DTMP="$tmp/prefixes" \
    >"$tmp/configure.log" 2>&1 || {
    cat "$tmp/configure.log"
    return 1
  }
  # Fails, as `killed` does.
  "$ctest" --test-dir "$tmp/build" -V >"$tmp/ctest.log" 2>&1 || true
  grep -E "^ *[0-9]+/[0-9]+ Test|^[0-9]+: (left behind|skipped): " "$tmp/ctest.log"
  if grep -q "^[0-9]*: skipped: " "$tmp/ctest.log"; then
    grep -m 1 -o "skipped: .*" "$tmp/ctest.log"
    exit 77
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

cases=(a_killed_test_leaves_nothing_behind)
run_case "$@"
