#!/usr/bin/env bash
# The rehearsal of the workflow's Windows job (scripts/windows-job), on the
# release and the test bundle packed as scripts/release packs them
# (unsigned), with registry noise: it must pass on them, and fail on a zip
# changed after its SHA256SUMS was written, before any test runs, and on a
# properly released product that deletes a bystander key. Skipped, saying
# why, where 32-bit Wine cannot run. Needs the win32 preset built. See
# tests/lib/cases.sh for how to run one case.
set -uo pipefail
source "$(dirname "$0")/../lib/cases.sh"

# pack: the release in $tmp/release, the bundle's path in $bundle.
pack() {
  scripts/package "$tmp/release" >/dev/null
  bundle=$(scripts/package-tests "$tmp/bundle")
}

# job RELEASE: runs scripts/windows-job on RELEASE and the bundle; its exit
# code in $status, its output (CR LF made LF) in $tmp/job.log. A skip ends
# the case as skipped, with windows-job's reason.
job() {
  status=0
  scripts/windows-job "$1" "$bundle" >"$tmp/job.raw" 2>&1 || status=$?
  tr -d '\r' <"$tmp/job.raw" >"$tmp/job.log"
  if ((status == 77)); then
    grep "^skipped: " "$tmp/job.log" | tail -n 1
    exit 77
  fi
}

the_release_passes_with_registry_noise() {
  pack
  job "$tmp/release"
  cat "$tmp/job.log"
  ((status == 0))
  has "$tmp/job.log" "windows-job: passed"
  has "$tmp/job.log" "registry_noise made"
}

fails_for_a_zip_changed_after_its_checksums() {
  pack
  tests/windows/repack-release tamper "$tmp/release" "$tmp/tampered"
  job "$tmp/tampered"
  cat "$tmp/job.log"
  ((status == 1))
  has "$tmp/job.log" "FAILED"
  fails grep -q "Running [0-9]* test" "$tmp/job.log"
}

fails_for_a_product_that_deletes_a_bystander_key() {
  pack
  tests/windows/repack-release replace "$tmp/release" "$tmp/bystander" \
    build/win32/deletes_a_bystander.exe
  GTEST_FILTER='EndToEndTest.Removes*' job "$tmp/bystander"
  grep -E "missing key|registry_noise made|FAILED TEST" "$tmp/job.log" | uniq
  ((status == 1))
  grep -q "missing key Software.Pelmarith, Inc.2$" "$tmp/job.log"
}

cases=(
  the_release_passes_with_registry_noise
  fails_for_a_zip_changed_after_its_checksums
  fails_for_a_product_that_deletes_a_bystander_key
)
run_case "$@"
