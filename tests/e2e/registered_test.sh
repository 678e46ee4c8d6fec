#!/usr/bin/env bash
# The end-to-end tests are registered with ctest from the driver's source,
# without running it (tests/CMakeLists.txt, gtest_add_tests), so that every
# machine lists them; this checks that the driver itself runs exactly
# those: a test the source scan missed (a TEST_F written over two lines,
# say, or in a file it does not read) would otherwise never run.
#
#   registered_test.sh CASE RUNTIME DRIVER REGISTERED  (see tests/tools/lib/cases.sh)
#
# REGISTERED lists the registered names, Suite.Name, one a line; a
# parameterized test is registered once for all its instances.
set -uo pipefail
# shellcheck source=tests/tools/lib/cases.sh
source "$(dirname "$0")/../tools/lib/cases.sh"

# judge DRIVER STATUS REGISTERED: passes where the listing DRIVER printed
# (in $tmp/listing), exiting with STATUS, names exactly the tests in the
# file REGISTERED; fails, saying how they differ, otherwise.
judge() {
  local driver=$1 status=$2 registered=$3
  ((status == 0)) || fail "$driver --gtest_list_tests exited with $status: $(head -n 5 "$tmp/listing")"
  # "Prefix/Suite." then "  Name/Instance  # GetParam() = ...": each test
  # as Suite.Name, without an instantiation's prefix or instance.
  tr -d '\r' <"$tmp/listing" | awk '
    /^[^ ]/ { suite = $1; sub(/^.*\//, "", suite); next }
    /^  / { name = $1; sub(/\/.*/, "", name); print suite name }' |
    sort -u >"$tmp/runs"
  [[ -s $tmp/runs ]] || fail "the driver listed no test: $(head -n 5 "$tmp/listing")"
  sort -u "$registered" | sed '/^$/d' >"$tmp/registered"
  if ! diff "$tmp/registered" "$tmp/runs" >"$tmp/diff"; then
    echo "FAILED: the driver's tests (>) and those registered with ctest (<) differ:"
    grep '^[<>]' "$tmp/diff"
    return 1
  fi
  echo "the driver runs the $(wc -l <"$tmp/runs") registered tests"
}

the_driver_runs_exactly_the_registered_tests() {
  run_prefix "$1"
  local driver=$2 registered=$3 status=0
  "$wine" run "$runtime" "$prefix" "$driver" --gtest_list_tests \
    </dev/null >"$tmp/listing" 2>&1 || status=$?
  judge "$driver" "$status" "$registered"
}

# The judgement itself, on listings of the test's own: a driver that
# cannot list, lists nothing, or lists other tests than were registered
# fails the check; GoogleTest's own form of a listing, with a
# parameterized test's instances and Windows' line ends, passes.
a_failed_empty_or_different_listing_fails() {
  printf '%s\n' Walk.Removes Links.NeverEntered >"$tmp/registered.txt"
  local good='Walk.\r\n  Removes\r\nAtEveryLevel/Links.\r\n  NeverEntered/0  # GetParam() = 0\r\n  NeverEntered/1  # GetParam() = 1\r\n'
  local rows=(
    # exit code | listing (printf's escapes) | the line it must print
    "0|$good|the driver runs the 2 registered tests"
    "1|wine: could not load driver.exe\n|FAILED: driver.exe --gtest_list_tests exited with 1: wine: could not load driver.exe"
    "0||FAILED: the driver listed no test"
    "0|Walk.\n  Removes\n|< Links.NeverEntered"
    "0|${good}Walk.\n  Extra\n|> Walk.Extra"
  )
  local row code listing says status
  for row in "${rows[@]}"; do
    IFS='|' read -r code listing says <<<"$row"
    # shellcheck disable=SC2059 # the listing holds printf's escapes
    printf "$listing" >"$tmp/listing"
    status=0
    (
      trap - ERR
      set +eE
      judge driver.exe "$code" "$tmp/registered.txt"
    ) >"$tmp/judged" 2>&1 || status=$?
    if [[ $says == 'the driver runs'* ]]; then
      ((status == 0)) || { show "$tmp/judged"; fail "a good listing failed"; }
    else
      ((status != 0)) || { show "$tmp/judged"; fail "passed a listing that must fail: \"$listing\" (exit code $code)"; }
    fi
    has "$tmp/judged" "$says"
  done
}

cases=(the_driver_runs_exactly_the_registered_tests
  a_failed_empty_or_different_listing_fails)
run_case "$@"
