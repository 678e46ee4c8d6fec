#!/usr/bin/env bash
# tests/e2e/wine.sh works only on prefixes of its own: given a folder that
# is not one, as a prefix or as a template, it refuses, names it, and
# starts, stops and removes nothing.
# See tests/lib/cases.sh for how to run one case.
set -uo pipefail
source "$(dirname "$0")/../lib/cases.sh"

refuses_a_folder_it_did_not_make() {
  local command target status
  mkdir "$tmp/users-prefix"
  echo "mine" >"$tmp/users-prefix/user.reg"
  echo "mine" >"$tmp/a-file"
  for command in start run stop; do
    for target in "$tmp/users-prefix" "$tmp/a-file"; do
      status=0
      RVK_WINE_PINNED=1 "$root/tests/e2e/wine.sh" "$command" win64 "$target" \
        cmd /c exit 0 >"$tmp/out" 2>&1 </dev/null || status=$?
      if [[ $status != 1 ]]; then
        echo "wine.sh $command on $target: exit code $status, expected 1"
        cat "$tmp/out"
        return 1
      fi
      has "$tmp/out" "refused: $target is not a throw-away prefix"
    done
  done
  [[ $(ls -A "$tmp/users-prefix") == user.reg && $(cat "$tmp/a-file") == mine ]]
  # Nor is a folder in the template's place its own.
  mkdir -p "$tmp/templates/win64"
  echo "mine" >"$tmp/templates/win64/user.reg"
  for command in template clean; do
    status=0
    RVK_WINE_PINNED=1 RVK_WINE_TEMPLATES=$tmp/templates \
      "$root/tests/e2e/wine.sh" "$command" win64 >"$tmp/out" 2>&1 </dev/null ||
      status=$?
    [[ $status == 1 ]]
    has "$tmp/out" "refused: $tmp/templates/win64 is not a throw-away prefix"
  done
  [[ $(ls -A "$tmp/templates/win64") == user.reg ]]
  # An empty folder is not refused, and not removed either.
  mkdir "$tmp/empty"
  RVK_WINE_PINNED=1 "$root/tests/e2e/wine.sh" stop win64 "$tmp/empty" </dev/null
  [[ -d $tmp/empty ]]
}

cases=(refuses_a_folder_it_did_not_make)
run_case "$@"
