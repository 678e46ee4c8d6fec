#!/usr/bin/env bash
# Tests of check_sums.exe (tests/windows/check_sums.cpp), which the Windows
# job runs on a release, under Wine on a table of releases, good and bad:
#
#   check_sums_test.sh CASE RUNTIME CHECK_SUMS_EXE  (see lib/cases.sh)
#
# RUNTIME as for tools/wine.sh, in the run's prefix (cases.sh's run_prefix).
set -uo pipefail
# shellcheck source=tests/tools/lib/cases.sh
source "$(dirname "$0")/lib/cases.sh"

failures=0
# check NAME EXPECTED_STATUS SUMS_TEXT [ARG...]: runs check_sums on a folder
# holding r.zip and r/p.exe, with SHA256SUMS holding SUMS_TEXT.
check() {
  local name=$1 expected=$2 sums=$3 status=0
  shift 3
  rm -rf "$tmp/case" && mkdir -p "$tmp/case/r"
  printf 'zip bytes' >"$tmp/case/r.zip"
  printf 'exe bytes' >"$tmp/case/r/p.exe"
  printf '%b' "$sums" >"$tmp/case/SHA256SUMS"
  "$wine" run "$runtime" "$prefix" "$exe" "Z:${tmp//\//\\}\\case\\SHA256SUMS" \
    "$@" >"$tmp/out" 2>&1 || status=$?
  if ((status != expected)); then
    echo "FAILED: $name: exit code $status, not $expected:"
    cat "$tmp/out"
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
}

checks_good_and_bad_releases() {
  run_prefix "$1"
  exe=$2
  zip=$(printf 'zip bytes' | sha256sum | cut -c1-64)
  exe_sum=$(printf 'exe bytes' | sha256sum | cut -c1-64)
  other=$(printf 'other' | sha256sum | cut -c1-64)
  ZIP=${zip^^}

  check "zip and exe match" 0 "$zip  r.zip\n$exe_sum  r/p.exe\n"
  check "binary marker, CR LF, upper-case hex" 0 "$ZIP *r.zip\r\n"
  check "zip changed" 1 "$other  r.zip\n$exe_sum  r/p.exe\n"
  check "exe changed" 1 "$zip  r.zip\n$other  r/p.exe\n"
  check "only the named line is checked" 0 "$zip  r.zip\n$other  r/p.exe\n" r.zip
  check "a named file that is not listed" 1 "$zip  r.zip\n" r/p.exe
  check "a listed file that is missing" 1 "$zip  r.zip\n$zip  gone.zip\n"
  check "a line that is no checksum" 1 "$zip  r.zip\nnot a checksum\n"
  check "nothing to check" 1 ""
  ((failures == 0))
}

cases=(checks_good_and_bad_releases)
run_case "$@"
