#!/usr/bin/env bash
# Tests of the counting in scripts/test-presets and scripts/ctest-summary,
# on a small fixture project (tests/scripts/fixture) copied to a folder of
# the test's own. See tests/lib/cases.sh for how to run one case.
set -uo pipefail
source "$(dirname "$0")/../lib/cases.sh"
cp -r "$root/tests/scripts/fixture" "$tmp/project"

# presets PRESET...: runs scripts/test-presets on the fixture; its exit code
# in $status, its output in $tmp/out.
presets() {
  status=0
  "$root/scripts/test-presets" --source "$tmp/project" "$@" >"$tmp/out" 2>&1 ||
    status=$?
}

# ends_with STATUS SUMMARY: the run exited with STATUS, and its last line is
# SUMMARY.
ends_with() {
  if [[ $status != "$1" || $(tail -n 1 "$tmp/out") != "$2" ]]; then
    echo "expected exit code $1 and last line \"$2\"; got $status and:"
    cat "$tmp/out"
    return 1
  fi
}

counts_a_failed_build_a_failed_test_and_skips() {
  presets mixed broken
  ends_with 1 "tests: 2 passed, 2 failed, 2 skipped"
  has "$tmp/out" "failed: broken: build"
  has "$tmp/out" "failed: mixed: fails"
  has "$tmp/out" "skipped: mixed: skips_by_exit_code: no frobnicator here"
  has "$tmp/out" "skipped: mixed: skips_like_googletest: needs code page 1252"
}

passes_with_skips_and_says_why() {
  presets clean
  ends_with 0 "tests: 2 passed, 0 failed, 2 skipped"
  has "$tmp/out" "skipped: clean: skips_by_exit_code: no frobnicator here"
}

# ctest's exit code counts where its records do not show a failure, and
# records that are missing or unreadable count as a failure.
counts_what_the_records_miss() {
  mkdir -p "$tmp/bin"
  local real_ctest mode expected
  real_ctest=$(command -v ctest)
  for mode in "exit 8" "no records" "garbled records"; do
    expected="tests: 0 passed, 1 failed, 0 skipped"
    if [[ $mode == "exit 8" ]]; then expected="tests: 2 passed, 1 failed, 2 skipped"; fi
    cat >"$tmp/bin/ctest" <<STUB
#!/usr/bin/env bash
for arg in "\$@"; do [[ \${previous:-} == --output-junit ]] && junit=\$arg; previous=\$arg; done
"$real_ctest" "\$@"
case "$mode" in
  "exit 8") exit 8 ;;
  "no records") rm -f "\$junit" ;;
  "garbled records") echo "<testsuite" >"\$junit" ;;
esac
STUB
    chmod +x "$tmp/bin/ctest"
    PATH=$tmp/bin:$PATH presets clean
    ends_with 1 "$expected" ||
      { echo "(with a ctest that ends: $mode)"; return 1; }
  done
}

refuses_a_results_folder_it_did_not_write() {
  mkdir "$tmp/results"
  echo "mine" >"$tmp/results/notes.txt"
  presets --results "$tmp/results" clean
  [[ $status == 1 ]]
  has "$tmp/out" "$tmp/results holds notes.txt"
  [[ $(cat "$tmp/results/notes.txt") == mine && $(ls "$tmp/results") == notes.txt ]]
}

release_refuses_skips() {
  presets clean
  status=0
  "$root/scripts/ctest-summary" --release "$tmp/project/build/test-results" \
    >"$tmp/out" 2>&1 || status=$?
  [[ $status == 1 ]]
  has "$tmp/out" "a release needs every test run"
}

cases=(
  counts_a_failed_build_a_failed_test_and_skips
  passes_with_skips_and_says_why
  counts_what_the_records_miss
  refuses_a_results_folder_it_did_not_write
  release_refuses_skips
)
run_case "$@"
