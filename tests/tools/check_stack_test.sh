#!/usr/bin/env bash
# Tests of cmake/checks/check_stack.cmake, which works out from a Windows
# build's compiled walk the stack its deepest walk takes, and holds
# README.md's figures to it: here on copies of README.md whose figures
# drift from the code. See lib/cases.sh for how to run one case.
#
#   check_stack_test.sh CASE CMAKE OBJDUMP OBJECT EXE BITS
#
# as the build's deepest_walk_stack test runs the check (tests/CMakeLists.txt).
set -uo pipefail
# shellcheck source=tests/tools/lib/cases.sh
source "$(dirname "$0")/lib/cases.sh"

# README.md's sentence with this build's KiB figure, or the reserve's MiB
# figure, one more than the code gives, or gone, is refused, naming what it
# says and what the code gives; as it is, it passes.
readme_figures_drift_from_the_code() {
  local cmake=$1 objdump=$2 object=$3 exe=$4 bits=$5
  local source=$tmp/source
  mkdir -p "$source/src"
  cp src/delete_key_tree.cpp "$source/src/"
  # The figures, as the check reads them: the 32-bit build's KiB, the
  # 64-bit one's, the reserve's MiB; each a capture group of its own.
  local sentence='(takes\s+about\s+)(\d+)(\s+KiB\s+of\s+stack\s+in\s+the\s+32-bit\s+build\s+and\s+)(\d+)(\s+KiB\s+in\s+the\s+64-bit\s+one,\s+of\s+the\s+)(\d+)(\s+MiB)'
  local own=2
  if ((bits == 64)); then own=4; fi
  local kib mib
  kib=$(perl -0ne "/$sentence/ and print \$$own" README.md)
  mib=$(perl -0ne "/$sentence/ and print \$6" README.md)
  [[ -n $kib && -n $mib ]] || fail "README.md has no stack figures to change"
  local rows=(
    # README.md | exit code | what the check says
    "as it is|0|deepest walk: $kib KiB of stack"
    "the $bits-bit build's KiB figure, one more|1|README.md says $((kib + 1)) KiB of $mib MiB for the $bits-bit build; it is $kib KiB of $mib MiB"
    "the reserve's MiB figure, one more|1|README.md says $kib KiB of $((mib + 1)) MiB for the $bits-bit build; it is $kib KiB of $mib MiB"
    "without the sentence|1|README.md no longer states the deepest walk's stack"
  )
  local row readme want pattern status
  for row in "${rows[@]}"; do
    IFS='|' read -r readme want pattern <<<"$row"
    echo "-- README.md $readme"
    case $readme in
      "as it is") cp README.md "$source/README.md" ;;
      *KiB*) perl -0pe "s/$sentence/join '', \$1, \$2 + ($own == 2), \$3, \$4 + ($own == 4), \$5, \$6, \$7/e" \
        README.md >"$source/README.md" ;;
      *MiB*) perl -0pe "s/$sentence/join '', \$1, \$2, \$3, \$4, \$5, \$6 + 1, \$7/e" \
        README.md >"$source/README.md" ;;
      without*) perl -0pe "s/$sentence/takes some stack/" README.md >"$source/README.md" ;;
    esac
    status=0
    "$cmake" "-DOBJDUMP=$objdump" "-DOBJECT=$object" "-DEXE=$exe" \
      "-DBITS=$bits" "-DSOURCE=$source" -P cmake/checks/check_stack.cmake \
      >"$tmp/out" 2>&1 || status=$?
    cat "$tmp/out"
    ((status == want)) ||
      fail "README.md $readme: the check exited with $status, expected $want"
    # CMake wraps its messages: the lines joined.
    grep -qF -- "$pattern" < <(tr -s '\n ' '  ' <"$tmp/out") ||
      fail "README.md $readme: the check did not say \"$pattern\""
  done
}

cases=(readme_figures_drift_from_the_code)
run_case "$@"
