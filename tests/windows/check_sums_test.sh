#!/usr/bin/env bash
# Checks check_sums.exe under Wine on a table of releases, good and bad:
#
#   check_sums_test.sh RUNTIME CHECK_SUMS_EXE
#
# RUNTIME as for tests/e2e/wine.sh; the prefix is one of its own, stopped
# and removed when it ends. Exits 77 where wine.sh does.
set -euo pipefail
exe=$2
# shellcheck source=tests/lib/own-prefix.sh
source "$(dirname "$0")/../lib/own-prefix.sh"
own_prefix "$1"

failures=0
# check NAME EXPECTED_STATUS SUMS_TEXT [ARG...]: runs check_sums on a folder
# holding r.zip and r/p.exe, with SHA256SUMS holding SUMS_TEXT.
check() {
  local name=$1 expected=$2 sums=$3 status=0
  shift 3
  rm -rf "$dir/case" && mkdir -p "$dir/case/r"
  printf 'zip bytes' >"$dir/case/r.zip"
  printf 'exe bytes' >"$dir/case/r/p.exe"
  printf '%b' "$sums" >"$dir/case/SHA256SUMS"
  timeout 120 "$wine" run "$runtime" "$prefix" "$exe" "Z:${dir//\//\\}\\case\\SHA256SUMS" \
    "$@" >"$dir/out" 2>&1 || status=$?
  if ((status == 77)); then
    cat "$dir/out"
    exit 77
  fi
  if ((status != expected)); then
    echo "FAILED: $name: exit code $status, not $expected:"
    cat "$dir/out"
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
}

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
