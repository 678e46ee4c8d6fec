#!/usr/bin/env bash
# The tree's own tidiness: its C++ as clang-format writes it (the style of
# .clang-format), and its shell scripts as shellcheck passes them. Both
# tools are Debian's, which scripts/install-deps installs; without one, its
# case is skipped, saying so. See lib/cases.sh for how to run one case.
set -uo pipefail
# shellcheck source=tests/tools/lib/cases.sh
source "$(dirname "$0")/lib/cases.sh"

clang_format() {
  type -P clang-format >/dev/null ||
    skip "clang-format is not installed; scripts/install-deps installs it"
  local sources=()
  mapfile -t sources < <(tree_files | grep -E '\.(cpp|h)$')
  ((${#sources[@]})) || { echo "FAILED: no C++ sources found"; return 1; }
  if ! clang-format --dry-run -Werror "${sources[@]}"; then
    echo "FAILED: clang-format would change the files above"
    return 1
  fi
  echo "${#sources[@]} files as clang-format writes them"
}

# Every shell script: by name (*.sh) or by its first line. (The case is
# named after the tool, so the tool is called as `command shellcheck`.)
shellcheck() {
  type -P shellcheck >/dev/null ||
    skip "shellcheck is not installed; scripts/install-deps installs it"
  local scripts=() file
  while IFS= read -r file; do
    if [[ $file == *.sh ]] || head -n 1 "$file" | grep -qE '^#!.*\b(ba)?sh\b'; then
      scripts+=("$file")
    fi
  done < <(tree_files)
  ((${#scripts[@]})) || { echo "FAILED: no shell scripts found"; return 1; }
  if ! command shellcheck --external-sources "${scripts[@]}"; then
    echo "FAILED: shellcheck finds the problems above"
    return 1
  fi
  echo "${#scripts[@]} shell scripts pass shellcheck"
}

# A release's tests run with RVK_FAIL_ON_SKIP set, under which every
# would-be skip fails; that holds only where a skip goes through a place
# that reads it: cases.sh's skip, wine.sh's unavailable, and the end-to-end
# driver's E2E_SKIP (with its exit code 77 where a skip is allowed). A skip
# written anywhere else would pass a release untested.
skips_go_through_the_release_setting() {
  local found
  found=$(tree_files | grep -v '^tests/tools/fixtures/' |
    grep -E '\.(sh|cpp|h|cmd)$|^(scripts|tools)/' |
    xargs grep -nE '\b(exit|return) 77\b|GTEST_SKIP\(' 2>/dev/null |
    grep -vE '^(tests/tools/lib/cases\.sh|tools/wine\.sh|tests/e2e/driver_main\.cpp|tests/e2e/skips\.h):' |
    grep -vE '^[^:]+:[0-9]+: *(#|//)') || true
  if [[ -n $found ]]; then
    echo "$found"
    echo "FAILED: these skip without going through cases.sh's skip, wine.sh or" \
      "E2E_SKIP, which fail instead under RVK_FAIL_ON_SKIP"
    return 1
  fi
  echo "every skip goes through cases.sh's skip, wine.sh or E2E_SKIP"
}

cases=(clang_format shellcheck skips_go_through_the_release_setting)
run_case "$@"
