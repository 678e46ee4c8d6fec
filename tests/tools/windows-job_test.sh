#!/usr/bin/env bash
# The rehearsal of the workflow's Windows job (tools/windows-job), on the
# release and the test bundle packed as scripts/release packs them
# (unsigned), with registry noise: it must pass on them, and fail on a zip
# changed after its SHA256SUMS was written, before any test runs, and on a
# properly released product that deletes a bystander key. Skipped, saying
# why, where 32-bit Wine cannot run. Needs the win32 preset built. See
# tests/lib/cases.sh for how to run one case.
set -uo pipefail
# shellcheck source=tests/tools/lib/cases.sh
source "$(dirname "$0")/lib/cases.sh"
# shellcheck source=tools/lib/vendor.sh
source "$root/tools/lib/vendor.sh"

# pack: the release in $tmp/release, the bundle's path in $bundle.
pack() {
  tools/package "$tmp/release" >/dev/null
  bundle=$(tools/package-tests "$tmp/bundle")
}

# job RELEASE: runs tools/windows-job on RELEASE and the bundle; its exit
# code in $status, its output (CR LF made LF) in $tmp/job.log. A skip ends
# the case as skipped, with windows-job's reason.
job() {
  status=0
  tools/windows-job "$1" "$bundle" >"$tmp/job.raw" 2>&1 || status=$?
  tr -d '\r' <"$tmp/job.raw" >"$tmp/job.log"
  if ((status == 77)); then
    skip "$(grep "^skipped: " "$tmp/job.log" | tail -n 1 | sed 's/^skipped: //')"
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
  tests/tools/lib/repack-release tamper "$tmp/release" "$tmp/tampered"
  job "$tmp/tampered"
  cat "$tmp/job.log"
  ((status == 1))
  has "$tmp/job.log" "FAILED"
  fails grep -q "Running [0-9]* test" "$tmp/job.log"
}

fails_for_a_product_that_deletes_a_bystander_key() {
  pack
  tests/tools/lib/repack-release replace "$tmp/release" "$tmp/bystander" \
    build/win32/deletes_a_bystander.exe
  GTEST_FILTER='EndToEndTest.Removes*' job "$tmp/bystander"
  grep -E "missing key|registry_noise made|FAILED TEST" "$tmp/job.log" | uniq
  ((status == 1))
  has "$tmp/job.log" "missing key $vendor_key"2
}

cases=(
  the_release_passes_with_registry_noise
  fails_for_a_zip_changed_after_its_checksums
  fails_for_a_product_that_deletes_a_bystander_key
)
run_case "$@"
