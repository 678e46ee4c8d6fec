#!/usr/bin/env bash
# Tests of cmake/checks/check_mmap_rnd_bits.cmake, the sanitizer build's
# guard against a kernel where AddressSanitizer would hang, which the
# release workflow also runs on its own. See lib/cases.sh for how to run
# one case.
set -uo pipefail
# shellcheck source=tests/tools/lib/cases.sh
source "$(dirname "$0")/lib/cases.sh"

cmake=${CMAKE_COMMAND:-cmake}

# configure PRESET VALUE: configures the project with PRESET, as
# CMakePresets.json gives it, and vm.mmap_rnd_bits read as VALUE, as far as
# its project() call: the guard runs before it, and a file included there
# ends the configure, so that a build the guard lets through costs no
# compiler checks. Prints which of the two stopped it.
configure() {
  local preset=$1 value=$2
  echo "$value" >"$tmp/mmap_rnd_bits"
  echo 'message(FATAL_ERROR "reached project(), past the guard")' \
    >"$tmp/reached.cmake"
  echo "-- preset $preset, vm.mmap_rnd_bits $value"
  expect 1 '' "$cmake" -S . -B "$tmp/build" --preset "$preset" \
    "-DRVK_MMAP_RND_BITS_FILE=$tmp/mmap_rnd_bits" \
    "-DCMAKE_PROJECT_TOP_LEVEL_INCLUDES=$tmp/reached.cmake"
  rm -rf "$tmp/build"
}

# stops PRESET VALUE, goes_on PRESET VALUE: the guard stops that configure,
# naming the value and the fix, or lets it through.
stops() {
  configure "$1" "$2"
  tr -s '\n ' '  ' <"$tmp/out" |
    grep -Eq "vm\.mmap_rnd_bits is $2 .*sysctl vm\.mmap_rnd_bits=28" ||
    fail "preset $1 at vm.mmap_rnd_bits $2: not stopped by the guard"
}
goes_on() {
  configure "$1" "$2"
  grep -q 'reached project(), past the guard' "$tmp/out" ||
    fail "preset $1 at vm.mmap_rnd_bits $2: stopped before project()"
}

guard() {
  local want=$1 pattern=$2 value=$3
  echo "$value" >"$tmp/mmap_rnd_bits"
  echo "-- the guard on its own, vm.mmap_rnd_bits $value"
  expect "$want" "$pattern" "$cmake" \
    "-DRVK_MMAP_RND_BITS_FILE=$tmp/mmap_rnd_bits" \
    -P cmake/checks/check_mmap_rnd_bits.cmake
}

# The sanitizer build (the host preset) stops above 28, at the first value
# past the limit too; at 28 and below it goes on, and so does the bench
# preset, which has no AddressSanitizer, at any value, unless CXXFLAGS asks
# for it.
presets() {
  stops host 29
  stops host 32
  goes_on host 28
  goes_on host 18
  goes_on bench 29
  goes_on bench 32
  # A sanitizer asked for through the environment's CXXFLAGS, which CMake
  # adds to any preset's flags, is a sanitizer build too.
  CXXFLAGS=-fsanitize=address stops bench 32
  CXXFLAGS="-O1 -fsanitize=undefined,address" stops bench 29
  CXXFLAGS=-fsanitize=address goes_on bench 28
}

script() {
  guard 1 'vm\.mmap_rnd_bits is 29 .*sysctl vm\.mmap_rnd_bits=28' 29
  guard 1 'vm\.mmap_rnd_bits is 32 .*sysctl vm\.mmap_rnd_bits=28' 32
  guard 0 '' 28
  guard 1 "holds 'many', not a number" many
  echo "-- the guard on its own, without the file"
  expect 0 '' "$cmake" "-DRVK_MMAP_RND_BITS_FILE=$tmp/none" \
    -P cmake/checks/check_mmap_rnd_bits.cmake
}

cases=(presets script)
run_case "$@"
