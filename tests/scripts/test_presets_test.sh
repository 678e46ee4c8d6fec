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
  # What ctest did not run for want of its fixture or its program is a
  # failure, not a skip.
  has "$tmp/out" "failed: mixed: needs_the_prefix: Fixture dependency failed"
  has "$tmp/out" "failed: mixed: runs_a_missing_program: Unable to find executable"
  ends_with 1 "tests: 2 passed, 5 failed, 2 skipped"
  has "$tmp/out" "failed: broken: build"
  has "$tmp/out" "failed: mixed: fails"
  has "$tmp/out" "failed: mixed: starts_the_prefix"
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

# As many tests run at once as there are cores that the CPU affinity mask
# allows, shared out evenly among the presets' ctests, at least one each.
shares_the_cores_among_the_presets() {
  mkdir -p "$tmp/bin"
  local real_ctest cpus count list shares share sum
  real_ctest=$(command -v ctest)
  cat >"$tmp/bin/ctest" <<STUB
#!/usr/bin/env bash
for arg in "\$@"; do [[ \$arg == -j* ]] && echo "\${arg#-j}" >>"$tmp/jobs"; done
exec "$real_ctest" "\$@"
STUB
  chmod +x "$tmp/bin/ctest"
  read -ra cpus < <(/usr/bin/python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')
  for count in 1 3 "${#cpus[@]}"; do
    ((count <= ${#cpus[@]})) || continue
    list=$(IFS=,; echo "${cpus[*]:0:count}")
    rm -f "$tmp/jobs"
    PATH=$tmp/bin:$PATH taskset -c "$list" "$root/scripts/test-presets" \
      --source "$tmp/project" clean mixed >"$tmp/out" 2>&1 || true
    mapfile -t shares <"$tmp/jobs"
    sum=0
    for share in "${shares[@]}"; do sum=$((sum + share)); done
    if ((${#shares[@]} != 2 || sum != (count > 2 ? count : 2) ||
      shares[0] < 1 || shares[1] < 1 || shares[0] - shares[1] > 1 ||
      shares[1] - shares[0] > 1)); then
      echo "on $count core(s) (taskset -c $list), two presets' ctests ran with" \
        "-j ${shares[*]}; expected $((count > 2 ? count : 2)) in all, shared evenly"
      return 1
    fi
  done
}

# state_of DIR: every entry of DIR with its time, and every file's checksum.
state_of() {
  (cd "$1" && find . -exec ls -ld --time-style=+%s.%N {} + &&
    find . -type f -exec sha256sum {} +)
}

# A folder holding anything but earlier results, hidden entries included,
# is refused, named, and left as it was.
refuses_a_results_folder_it_did_not_write() {
  local cases=(
    # what the folder holds | the entry named in the refusal
    "notes.txt|notes.txt"
    ".keep|.keep"
    ".git/HEAD|.git"
    "clean.xml clean.exit notes.txt|notes.txt"
  )
  local entry files name file before results=$tmp/results
  for entry in "${cases[@]}"; do
    IFS='|' read -r files name <<<"$entry"
    rm -rf "$results"
    for file in $files; do
      mkdir -p "$(dirname "$results/$file")"
      echo "mine" >"$results/$file"
    done
    before=$(state_of "$results")
    presets --results "$results" clean
    if [[ $status != 1 ]]; then
      echo "a results folder holding $files: exit code $status, expected 1:"
      cat "$tmp/out"
      return 1
    fi
    has "$tmp/out" "$results holds $name, which scripts/test-presets did not write"
    [[ $(state_of "$results") == "$before" ]] ||
      { echo "a results folder holding $files: something was touched"; return 1; }
  done
}

# A relative --results is taken from the folder it is called from, and a
# run counts only its own results: an earlier run's records there go.
counts_only_its_own_run_in_the_callers_folder() {
  mkdir "$tmp/caller"
  cd "$tmp/caller"
  presets --results results mixed
  [[ $status == 1 && -f $tmp/caller/results/mixed.xml && ! -e $tmp/project/results ]] ||
    {
      echo "--results results, called from $tmp/caller: no results there"
      echo "(a relative --results must be taken from the caller's folder):"
      ls -R "$tmp/caller" "$tmp/project/results" 2>&1
      cat "$tmp/out"
      return 1
    }
  presets --results results clean
  ends_with 0 "tests: 2 passed, 0 failed, 2 skipped" ||
    { echo "(the second run counted the first run's records)"; return 1; }
  [[ $(ls results) == $'clean.exit\nclean.xml' ]]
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
  shares_the_cores_among_the_presets
  refuses_a_results_folder_it_did_not_write
  counts_only_its_own_run_in_the_callers_folder
  release_refuses_skips
)
run_case "$@"
