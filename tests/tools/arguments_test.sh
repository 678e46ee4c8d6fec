#!/usr/bin/env bash
# The command lines of the scripts in scripts/ and the tools in tools/: a
# wrong one prints the usage and exits 2, having run nothing, and says what
# was wrong where it can. The scripts also answer --help and -h: the usage
# on stdout, exit code 0, having run nothing. One table each. See
# lib/cases.sh for how to run one case.
set -uo pipefail
# shellcheck source=tests/tools/lib/cases.sh
source "$(dirname "$0")/lib/cases.sh"

wrong_command_lines_print_the_usage_and_exit_2() {
  local cases=(
    # script | arguments, split at spaces | what the message must name
    "scripts/bench|--repeats|"
    "scripts/bench|--repeats none|"
    "scripts/bench|--repeats 0|"
    "scripts/bench|--frobnicate|"
    "scripts/bench|7|"
    "scripts/install-deps|--versions-of|"
    "scripts/install-deps|--frobnicate|"
    "scripts/install-deps|--quiet --versions-of x|"
    "scripts/release|--sign|--sign needs a value"
    "scripts/release|--frobnicate|unknown argument: --frobnicate"
    "scripts/release|--timestamp http://ts.invalid|--timestamp goes with --sign"
    "scripts/release|--password-file pw.txt|--password-file goes with --sign"
    "scripts/run|--frobnicate|unknown argument: --frobnicate"
    "scripts/run|--demo --demo|"
    "scripts/test|--frobnicate|"
    "tools/package||"
    "tools/package|--sign|"
    "tools/package|out --frobnicate|"
    "tools/package|out other|"
    "tools/package|out --build|"
    "tools/package|--check-signing|"
    "tools/package|--check-signing out --sign x.pfx|"
    "tools/package-tests||"
    "tools/package-tests|out other|"
    "tools/package-tests|out --build|"
    "tools/package-tests|--build x|"
    "tools/release-tag-matches|v1.0.0|"
    "tools/release-tag-matches|v1.0.0 --cmake|"
    "tools/release-is-new|v1.0.0|"
    "tools/windows-job|$tmp/no-such-release|"
    "tools/wine.sh||"
    "tools/wine.sh|can-run|"
    "tools/wine.sh|can-run win95|unknown runtime win95"
    "tools/wine.sh|start win64|"
    "tools/wine.sh|running|"
    "tools/wine.sh|in win64|"
    "tools/wine.sh|frobnicate win64|"
  )
  local entry script arguments message status
  for entry in "${cases[@]}"; do
    IFS='|' read -r script arguments message <<<"$entry"
    status=0
    # shellcheck disable=SC2086 # split on purpose
    (cd "$tmp" && timeout 60 "$root/$script" $arguments) \
      >"$tmp/out" 2>&1 </dev/null || status=$?
    if [[ $status != 2 ]] || ! grep -q "usage" "$tmp/out" ||
      ! grep -qF -- "$message" "$tmp/out"; then
      echo "$script $arguments: exit code $status, expected 2, the usage" \
        "${message:+and \"$message\"}:"
      cat "$tmp/out"
      return 1
    fi
  done
  # Nothing was written where they were called from.
  [[ $(ls -A "$tmp") == out ]]
}

# A person's first try at a command: --help or -h prints its usage on
# stdout, nothing on stderr, and exits 0, having run nothing.
help_prints_the_usage_and_exits_0() {
  local scripts=(
    # script (each with --help and with -h)
    scripts/run
    scripts/release
    scripts/bench
    scripts/install-deps
    scripts/test
  )
  local script option status
  for script in "${scripts[@]}"; do
    for option in --help -h; do
      status=0
      (cd "$tmp" && timeout 60 "$root/$script" "$option") \
        >"$tmp/out" 2>"$tmp/err" </dev/null || status=$?
      if ((status != 0)) || ! grep -q "^usage: $script" "$tmp/out" ||
        [[ -s $tmp/err ]]; then
        echo "FAILED: $script $option: exit code $status, expected 0 and" \
          "\"usage: $script\" on stdout, nothing on stderr; stdout:"
        show "$tmp/out"
        echo "stderr:"
        show "$tmp/err"
        return 1
      fi
    done
  done
  # Nothing was written where they were called from.
  [[ $(ls -A "$tmp") == "err"$'\n'"out" ]]
}

cases=(wrong_command_lines_print_the_usage_and_exit_2 help_prints_the_usage_and_exits_0)
run_case "$@"
