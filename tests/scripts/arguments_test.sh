#!/usr/bin/env bash
# The scripts' command lines: a wrong one prints the usage and exits 2,
# having run nothing. See tests/lib/cases.sh for how to run one case.
set -uo pipefail
source "$(dirname "$0")/../lib/cases.sh"

wrong_command_lines_print_the_usage_and_exit_2() {
  local cases=(
    # script | arguments, split at spaces
    "bench|--repeats"
    "bench|--repeats none"
    "bench|--repeats 0"
    "bench|--frobnicate"
    "bench|7"
    "package|"
    "package|--sign"
    "package|out --frobnicate"
    "package|out other"
    "package|--check-signing"
    "package|--check-signing out --sign x.pfx"
    "install-deps|--versions-of"
    "install-deps|--frobnicate"
    "install-deps|--quiet --versions-of x"
    "package-tests|"
    "package-tests|out other"
    "release|--sign"
    "release|--frobnicate"
    "release-tag-matches|v1.0.0"
    "release-tag-matches|v1.0.0 --cmake"
    "release-is-new|v1.0.0"
    "run|--frobnicate"
    "run|--demo --demo"
    "test-presets|"
    "test-presets|--results"
    "windows-job|$tmp/no-such-release"
  )
  local entry script arguments status
  for entry in "${cases[@]}"; do
    IFS='|' read -r script arguments <<<"$entry"
    status=0
    # shellcheck disable=SC2086 # split on purpose
    (cd "$tmp" && timeout 60 "$root/scripts/$script" $arguments) \
      >"$tmp/out" 2>&1 </dev/null || status=$?
    if [[ $status != 2 ]] || ! grep -q "usage" "$tmp/out"; then
      echo "scripts/$script $arguments: exit code $status, expected 2 and the usage:"
      cat "$tmp/out"
      return 1
    fi
  done
  # Nothing was written where they were called from.
  [[ $(ls -A "$tmp") == out ]]
}

cases=(wrong_command_lines_print_the_usage_and_exit_2)
run_case "$@"
