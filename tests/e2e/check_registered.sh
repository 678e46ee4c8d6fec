#!/bin/sh
# Fails when the end-to-end tests registered with ctest are not exactly the
# tests the driver holds: a test the registration missed would never run,
# and still nothing would fail.
#
#   check_registered.sh RUNTIME DRIVER Suite.Name...
#
# Runs DRIVER --gtest_list_tests in a prefix of its own through wine.sh (so
# it skips, with exit code 77, where the runtime cannot run) and compares its Suite.Name list,
# instances of parameterized tests taken together, with the arguments.
set -eu
runtime=$1 driver=$2
shift 2

here=$(dirname "$0")
status=0
listing=$("$here/wine.sh" own "$runtime" "$driver" --gtest_list_tests) ||
  status=$?
if [ "$status" -ne 0 ]; then
  printf '%s\n' "$listing" # wine.sh's reason, where it skips
  exit "$status"
fi
held=$(printf '%s\n' "$listing" | tr -d '\r' | awk '
  /^Running main/ { next }
  /^[^ ]/ { suite = $1; sub(/^.*\//, "", suite); next }
  /^  / { name = $1; sub(/\/.*/, "", name); print suite name }' | sort -u)
registered=$(printf '%s\n' "$@" | sort -u)
if [ "$held" != "$registered" ]; then
  echo "the driver's tests and the registered ones differ" \
    "(< only in the driver, > only registered):"
  work=$(mktemp -d)
  printf '%s\n' "$held" >"$work/held"
  printf '%s\n' "$registered" >"$work/registered"
  diff "$work/held" "$work/registered" | grep '^[<>]' || true
  rm -rf "$work"
  exit 1
fi
echo "$(printf '%s\n' "$held" | wc -l) tests registered, as the driver holds"
