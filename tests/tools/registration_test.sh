#!/usr/bin/env bash
# The configure's guard that no test case goes unregistered
# (tests/CMakeLists.txt): a case that no build's rvk_script_cases call
# picks up stops the configure, named, whether it is a new script's or a
# new case of a script already registered. Shown on a copy of the tree.
#
#   registration_test.sh CASE  (see lib/cases.sh)
set -uo pipefail
# shellcheck source=tests/tools/lib/cases.sh
source "$(dirname "$0")/lib/cases.sh"

cmake=${CMAKE_COMMAND:-cmake}

a_case_no_build_registers_stops_the_configure() {
  local copy=$tmp/tree
  mkdir -p "$copy"
  tree_files | xargs -d '\n' cp --parents -t "$copy"
  # A script no build registers, and a new case in one that the builds
  # register case by case (ONLY), as they do the listing's checks.
  # shellcheck disable=SC2016 # the stray script's own text
  printf '%s\n' '#!/usr/bin/env bash' \
    'source "$(dirname "$0")/lib/cases.sh"' \
    'cases=(its_only_case)' 'run_case "$@"' >"$copy/tests/tools/stray_test.sh"
  chmod +x "$copy/tests/tools/stray_test.sh"
  sed -i 's/^cases=(/cases=(a_new_case /' "$copy/tests/e2e/registered_test.sh"
  grep -q '^cases=(a_new_case ' "$copy/tests/e2e/registered_test.sh" ||
    fail "registered_test.sh has no cases=( line to add a case to"
  expect 1 'these test cases are registered by no build' \
    env -C "$copy" "$cmake" --preset host
  has "$tmp/out" 'tools/stray_test.sh (all of its cases)'
  has "$tmp/out" 'e2e/registered_test.sh a_new_case'
}

cases=(a_case_no_build_registers_stops_the_configure)
run_case "$@"
