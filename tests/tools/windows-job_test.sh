#!/usr/bin/env bash
# The rehearsal of the workflow's Windows job (tools/windows-job), on the
# release and the test bundle of one build, packed as scripts/release packs
# them (unsigned), with registry noise: it must pass on them, on the Wine
# runtime that build's programs need, and fail on a zip changed after its
# SHA256SUMS was written, before any test runs, and on a properly released
# product that deletes a bystander key.
#
#   windows-job_test.sh CASE [RUNTIME [BUILD]]
#
# BUILD is build/win32, the product, by default, whose programs run on
# wow64 (RUNTIME, by default); build/win64's on win64, where 32-bit programs
# cannot run.
# A case that needs RUNTIME is skipped, saying why, where it cannot run
# here; that windows-job skips where RUNTIME runs is a failure. See
# tests/lib/cases.sh for how to run one case.
set -uo pipefail
# shellcheck source=tests/tools/lib/cases.sh
source "$(dirname "$0")/lib/cases.sh"
# shellcheck source=tests/tools/lib/release-fixtures.sh
source "$(dirname "$0")/lib/release-fixtures.sh"
# shellcheck source=tools/lib/vendor.sh
source "$root/tools/lib/vendor.sh"

# pack [RUNTIME [BUILD]]: BUILD's release in $tmp/release, its bundle's
# path in $bundle; RUNTIME in $runtime.
pack() {
  runtime=${1:-wow64}
  use_build "${2:-}"
  tools/package "$tmp/release" "${packing[@]}" >/dev/null
  bundle=$(tools/package-tests "$tmp/bundle" "${packing[@]}")
}

# needs_runtime [RUNTIME]: skips the case, saying why, where RUNTIME
# (default wow64) cannot run: before anything is packed.
needs_runtime() {
  "$wine" can-run "${1:-wow64}" >"$tmp/why" || skip "$(cat "$tmp/why")"
}

# job RELEASE: runs tools/windows-job on RELEASE and the bundle; its exit
# code in $status, its output (CR LF made LF) in $tmp/job.log. It skips, with
# windows-job's reason, only where $runtime cannot run.
job() {
  status=0
  # Its folder, and its prefix in it, below the case's: a prefix it left
  # running would fail the case (cases.sh).
  TMPDIR=$tmp tools/windows-job "$1" "$bundle" >"$tmp/job.raw" 2>&1 ||
    status=$?
  tr -d '\r' <"$tmp/job.raw" >"$tmp/job.log"
  if ((status == 77)); then
    local why
    why=$(grep "^skipped: " "$tmp/job.log" | tail -n 1 | sed 's/^skipped: //')
    if "$wine" can-run "$runtime" >/dev/null; then
      cat "$tmp/job.log"
      echo "FAILED: windows-job skipped ($why), though the $runtime runtime" \
        "runs here"
      return 1
    fi
    skip "$why"
  fi
}

the_release_passes_with_registry_noise() {
  needs_runtime "$@"
  pack "$@"
  job "$tmp/release"
  cat "$tmp/job.log"
  ((status == 0))
  has "$tmp/job.log" "in a fresh $runtime prefix"
  has "$tmp/job.log" "== test Z:"
  has "$tmp/job.log" "\\$name\\remove-vendor-key.exe"
  has "$tmp/job.log" "windows-job: passed"
  has "$tmp/job.log" "registry_noise made"
}

# Caught by the check of the zip itself, before it is unpacked, and before
# Wine is started (the batch file and the exe's line would catch it later).
fails_for_a_zip_changed_after_its_checksums() {
  pack "$@"
  tests/tools/lib/repack-release tamper "$tmp/release" "$tmp/tampered"
  job "$tmp/tampered"
  cat "$tmp/job.log"
  ((status == 1))
  has "$tmp/job.log" "FAILED: $name.zip does not match SHA256SUMS; no test was run"
  fails grep -q "== run-release-tests.cmd" "$tmp/job.log"
}

fails_for_a_product_that_deletes_a_bystander_key() {
  needs_runtime "$@"
  pack "$@"
  tests/tools/lib/repack-release replace "$tmp/release" "$tmp/bystander" \
    "$build/deletes_a_bystander.exe"
  GTEST_FILTER='EndToEndTest.Removes*' job "$tmp/bystander"
  grep -E "missing key|registry_noise made|FAILED TEST" "$tmp/job.log" | uniq
  ((status == 1))
  has "$tmp/job.log" "in a fresh $runtime prefix"
  has "$tmp/job.log" "missing key $vendor_key"2
}

cases=(
  the_release_passes_with_registry_noise
  fails_for_a_zip_changed_after_its_checksums
  fails_for_a_product_that_deletes_a_bystander_key
)
run_case "$@"
