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

the_driver_runs_exactly_the_registered_tests() {
  run_prefix "$1"
  local driver=$2 registered=$3 status=0
  "$wine" run "$runtime" "$prefix" "$driver" --gtest_list_tests \
    </dev/null >"$tmp/listing" 2>&1 || status=$?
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

cases=(the_driver_runs_exactly_the_registered_tests)
run_case "$@"
