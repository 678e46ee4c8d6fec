#!/usr/bin/env bash
# Tests of tests/windows/run-release-tests.cmd, the Windows job's batch
# file: the end-to-end suite as the job runs it, with registry_noise
# writing in places of HKEY_CURRENT_USER picked afresh on every run:
#
#   run-release-tests_test.sh CASE RUNTIME BUILD  (see lib/cases.sh)
#
#   suite      the whole suite passes on the real product, and the noise's
#              places are gone afterwards
#   bystander  a product that also deletes the vendor key's look-alike with
#              a 2 after it fails, saying so
#   foreign    a product that also deletes a key the driver knows nothing
#              of, created here and left alone by everyone else, fails,
#              saying so and forgiving nothing there: a sub-key of it, and
#              the whole key directly in Software while the noise's keys
#              come and go beside it
#   sentinel   a product that also deletes one of the tests' sentinels fails,
#              saying so, while the noise writes right beside it
#   wrong_sums a release whose SHA256SUMS does not match its exe fails, with
#              check_sums' finding, before any test runs
#   skips      a test that skips itself fails the run, unless RVK_ALLOW_SKIPS
#              names it: also when the variable is not set at all, and when
#              it names a test that only begins with a pattern
#
# BUILD is the folder of the driver, its helpers, check_sums and
# deletes_a_bystander. Each case runs in the run's prefix of RUNTIME
# (cases.sh's run_prefix), and is skipped where the runtime cannot run.
set -uo pipefail
# shellcheck source=tests/tools/lib/cases.sh
source "$(dirname "$0")/lib/cases.sh"
# shellcheck source=tools/lib/vendor.sh
source "$root/tools/lib/vendor.sh"

# with RUNTIME BUILD: the arguments every case takes; the prefix.
with() {
  run_prefix "$1"
  build=$2
}

windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# Runs `reg ARG...` in the prefix.
reg() {
  "$wine" run "$runtime" "$prefix" reg "$@" >"$tmp/reg.log" 2>&1
}

# A release folder as the Windows job unpacks it, with PRODUCT as its exe,
# and the test bundle beside it.
stage() {
  local product=$1 dir=$tmp/release/remove-vendor-key-0-win32
  mkdir -p "$dir" "$tmp/bundle"
  cp "$product" "$dir/remove-vendor-key.exe"
  (cd "$tmp/release" &&
    sha256sum remove-vendor-key-0-win32/remove-vendor-key.exe >SHA256SUMS)
  cp "$build"/{end_to_end_tests,registry_writer,registry_noise,misbehaving_product,check_sums}.exe \
    "$root/tests/windows/run-release-tests.cmd" "$tmp/bundle/"
}

# Runs the batch file on the staged release with registry noise; its output
# goes to $tmp/log and is shown; returns its exit code. A run that hangs is
# stopped past the whole suite's limit, as the Windows job's rehearsal is.
# Now and then, under load, Wine's cmd fails to start a program of the
# bundle that is there ("Can't recognize ..."; the driver once in six full
# runs of the suite, check_sums once in a run beside 16 busy loops): then
# the job did not run, and it is run again, saying so, up to three times. A
# program truly missing from the bundle fails all three.
run_job() {
  local status attempt
  for attempt in 1 2 3; do
    status=0
    RVK_E2E_NOISE=1 RVK_WINE_LIMIT=$limit_job "$wine" run "$runtime" "$prefix" cmd /c \
      "$(windows_path "$tmp/bundle/run-release-tests.cmd")" \
      "$(windows_path "$tmp/release")" >"$tmp/log" 2>&1 || status=$?
    tr -d '\r' <"$tmp/log" >"$tmp/out"
    cat "$tmp/out"
    if ((attempt < 3)) && grep -q \
      '^Can.t recognize .*\\bundle\\\(check_sums\|end_to_end_tests\)\.exe' \
      "$tmp/out"; then
      echo "(Wine's cmd did not start a program of the bundle, which is" \
        "there, so the job did not run: once more)"
      continue
    fi
    return "$status"
  done
}

# Two tests: the first notices the deletion, the second starts without it.
few=EndToEndTest.WithoutVendorKeyChangesNothing:EndToEndTest.RemovesVendorThenAThenB

suite() {
  with "$@"
  stage "$build/remove-vendor-key.exe"
  run_job || fail "the suite failed under registry noise"
  mapfile -t areas < <(sed -n 's/^registry_noise writes below HKEY_CURRENT_USER\\//p' "$tmp/out")
  ((${#areas[@]} == 3)) || fail "registry_noise wrote in ${#areas[@]} places, not 3"
  grep -Eq '^registry_noise made [1-9][0-9]* changes' "$tmp/out" ||
    fail "registry_noise made no change"
  for area in "${areas[@]}"; do
    if reg query "HKCU\\$area"; then fail "registry_noise left HKCU\\$area"; fi
  done
  echo "passed, with noise below: ${areas[*]}"
}

bystander() {
  with "$@"
  stage "$build/deletes_a_bystander.exe"
  if GTEST_FILTER=$few run_job; then fail "passed a product that deletes a bystander"; fi
  grep -qxF "  missing key ${vendor_key}2" "$tmp/out" ||
    fail "no '  missing key ${vendor_key}2'"
  echo "failed, as it must, on the deleted bystander"
}

foreign() {
  with "$@"
  stage "$build/deletes_a_bystander.exe"
  # Where the noise also writes directly ("-": only in keys of its own), and
  # what the product deletes of the probe key: its sub-key Stable, or the
  # whole key, directly in Software beside the tests' own keys.
  local rows=(
    "- Stable"
    "Software whole"
  )
  local row noise_in part deleted
  for row in "${rows[@]}"; do
    noise_in=${row% *} part=${row##* }
    # Named afresh, and nothing the driver knows of. The noise keeps off
    # every key named after the vendor's stem, as off all the tests' keys:
    # below this one it would give the key a sub-key, which no delete takes.
    key="Software\\$vendor_stem Probe $RANDOM$RANDOM"
    reg add "HKCU\\$key\\Stable" /v Keep /d yes /f || fail "cannot create HKCU\\$key"
    deleted=$key
    if [[ $part == Stable ]]; then deleted=$key\\Stable; fi
    status=0
    (
      if [[ $noise_in != - ]]; then export RVK_E2E_NOISE_IN=$noise_in; fi
      GTEST_FILTER=$few RVK_BROKEN_DELETES=$deleted run_job
    ) || status=$?
    reg delete "HKCU\\$key" /f || true
    if [[ $noise_in != - ]]; then
      grep -q "^registry_noise writes below HKEY_CURRENT_USER.$noise_in.Noise-[0-9a-f]*-\\*\$" \
        "$tmp/out" || fail "registry_noise did not write directly in $noise_in"
    fi
    ((status != 0)) || fail "passed a product that deletes HKCU\\$deleted"
    grep -qxF "  missing key $deleted" "$tmp/out" ||
      fail "no '  missing key $deleted' line"
    if grep -qF "$key" < <(grep -F "forgiven" "$tmp/out"); then
      fail "forgave the deletion of HKCU\\$deleted"
    fi
    printf '%s\n' "failed, as it must, on the deleted HKCU\\$deleted (the noise also in: $noise_in)"
  done
}

sentinel() {
  with "$@"
  # Software is where the noise writes directly, keys of its own coming and
  # going beside the sentinel, so Software changes the whole time.
  local sentinel="Software\\$vendor_stem Sentinel"
  stage "$build/deletes_a_bystander.exe"
  status=0
  GTEST_FILTER=$few RVK_E2E_NOISE_IN=Software RVK_BROKEN_DELETES=$sentinel \
    run_job || status=$?
  grep -q '^registry_noise writes below HKEY_CURRENT_USER.Software.Noise-[0-9a-f]*-\*$' \
    "$tmp/out" || fail "registry_noise did not write directly in Software"
  ((status != 0)) || fail "passed a product that deletes HKCU\\$sentinel"
  grep -qF "missing key $sentinel" "$tmp/out" ||
    fail "no 'missing key $sentinel'"
  echo "failed, as it must, on the deleted HKCU\\$sentinel beside the noise"
}

wrong_sums() {
  with "$@"
  stage "$build/remove-vendor-key.exe"
  # The sums of another file, the rest of the line as sha256sum wrote it.
  local other
  other=$(printf 'not the exe' | sha256sum | cut -c1-64)
  sed -i "s/^[0-9a-f]\{64\}/$other/" "$tmp/release/SHA256SUMS"
  status=0
  GTEST_FILTER=$few run_job || status=$?
  ((status != 0)) || fail "passed a release whose SHA256SUMS is wrong"
  grep -q '^remove-vendor-key-0-win32/remove-vendor-key.exe: FAILED$' "$tmp/out" ||
    fail "no 'remove-vendor-key-0-win32/remove-vendor-key.exe: FAILED' from check_sums"
  grep -q '^FAILED: the release does not match its SHA256SUMS; no test was run$' \
    "$tmp/out" || fail "did not stop, saying the release does not match"
  if grep -q 'Running [0-9]* test' "$tmp/out"; then
    fail "ran the suite on a release whose SHA256SUMS is wrong"
  fi
  echo "stopped before any test, on check_sums' finding"
}

skips() {
  with "$@"
  stage "$build/remove-vendor-key.exe"
  skip=EndToEndTest.RemovesVendorThenAThenB
  # RVK_ALLOW_SKIPS ("-" for not set at all), and whether the job must pass.
  local rows=(
    "- fail"
    " fail"
    "EndToEndTest.RemovesVendor fail"
    "Other.*:EndToEndTest.RemovesVendorThenAThenBX fail"
    "*.WithoutVendorKeyChangesNothing:EndToEndTest.RemovesVendor* pass"
  )
  for row in "${rows[@]}"; do
    allow=${row% *} expect=${row##* }
    status=0
    (
      unset RVK_ALLOW_SKIPS
      if [[ $allow != - ]]; then export RVK_ALLOW_SKIPS=$allow; fi
      GTEST_FILTER=$few RVK_E2E_SKIP=$skip run_job
    ) || status=$?
    if [[ $expect == pass ]]; then
      ((status == 0)) || fail "failed with the skip allowed by '$allow'"
      grep -q "^skipped, as RVK_ALLOW_SKIPS allows: $skip: RVK_E2E_SKIP names this test" \
        "$tmp/out" || fail "did not say which skip it allowed"
    else
      ((status != 0)) || fail "passed with $skip skipped, RVK_ALLOW_SKIPS '$allow'"
      grep -q "^  $skip: RVK_E2E_SKIP names this test" "$tmp/out" ||
        fail "did not say which test skipped, and why"
    fi
    if [[ $allow == - ]]; then
      # Nothing on the way (Wine, cmd, the batch file) may set it.
      grep -q '^FAILED: every test must run here.*; it is not set):$' "$tmp/out" ||
        fail "RVK_ALLOW_SKIPS, unset here, reached the driver set"
    fi
  done
  echo "a skip fails the job unless RVK_ALLOW_SKIPS names it"
}

cases=(suite bystander foreign sentinel wrong_sums skips)
run_case "$@"
