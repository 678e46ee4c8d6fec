#!/usr/bin/env bash
# Tests of scripts/release, the gate before a release: in a clone of
# this tree whose scripts/test is a stub, what it refuses and when, and the
# release it writes; and the auditor's route back from a release to the
# bytes of its commit. Needs the win32 preset built.
# See lib/cases.sh for how to run one case.
set -uo pipefail
# shellcheck source=tests/tools/lib/cases.sh
source "$(dirname "$0")/lib/cases.sh"
# shellcheck source=tests/tools/lib/release-fixtures.sh
source "$(dirname "$0")/lib/release-fixtures.sh"

release_gate_refuses_skips_failures_and_uncommitted_changes() {
  make_clone
  local clone=$tmp/clone
  # The tests' verdict is scripts/test's exit code; they run with
  # RVK_FAIL_ON_SKIP set, under which a test that would skip fails.
  local cases=(
    # the stub's exit code | message
    "1|scripts/test failed (exit code 1)"
    "8|scripts/test failed (exit code 8)"
  )
  local entry status message
  for entry in "${cases[@]}"; do
    IFS='|' read -r status message <<<"$entry"
    fails release "$status"
    has "$tmp/release.log" "$message"
    [[ ! -e $clone/build/release ]]
    [[ $(cat "$clone/build/stub-saw-fail-on-skip") == 1 ]] ||
      { echo "FAILED: the tests ran without RVK_FAIL_ON_SKIP=1"; return 1; }
  done
  # Where either 32-bit runtime cannot run, and the other can, a skip is
  # certain: refused before anything is built or tested, naming why.
  local runtime
  for runtime in wow64 win32; do
    printf '1\nthis kernel does not run 32-bit programs\n' \
      >"$clone/build/stub-wine-$runtime"
    release 0 || true
    if [[ -e $clone/build/stub-saw-fail-on-skip || -e $clone/build/release ]]; then
      echo "FAILED: the $runtime runtime cannot run here, yet scripts/release" \
        "went on to build and test:"
      show "$tmp/release.log"
      return 1
    fi
    has "$tmp/release.log" "refused: a release runs the 32-bit product's tests under Wine, and the $runtime runtime cannot run here: this kernel does not run 32-bit programs; nothing was built"
    rm "$clone/build/stub-wine-$runtime"
  done
  # Changes before the tests, and while they run: BUILDINFO names HEAD, so
  # the release needs HEAD's files in the work tree and in the index from
  # the start to the end, and HEAD itself never moved in between.
  local base branch
  base=$(git -C "$clone" rev-parse HEAD)
  branch=$(git -C "$clone" symbolic-ref --short HEAD)
  local changes=(
    # when | the change, run in the clone | message
    "before|echo '# changed' >>USAGE.txt|uncommitted changes"
    "before|echo '# changed' >>USAGE.txt && git add USAGE.txt|uncommitted changes"
    "during|echo '# changed' >>USAGE.txt|uncommitted changes"
    "during|echo '# changed' >>USAGE.txt && git add USAGE.txt|uncommitted changes"
    "during|echo '# changed' >>USAGE.txt && git commit -qam changed|HEAD moved while the tests ran"
    "during|git checkout -qb elsewhere && echo '# changed' >>USAGE.txt && git commit -qam elsewhere && git checkout -q $branch|HEAD moved while the tests ran"
  )
  local when change
  for entry in "${changes[@]}"; do
    IFS='|' read -r when change message <<<"$entry"
    git -C "$clone" checkout -qf "$branch"
    git -C "$clone" reset -q --hard "$base"
    git -C "$clone" branch -qD elsewhere 2>/dev/null || true
    rm -f "$clone/build/stub-during"
    if [[ $when == before ]]; then
      (cd "$clone" && eval "$change")
    else
      echo "$change" >"$clone/build/stub-during"
    fi
    if release 0; then
      echo "FAILED: released, with this done $when the tests: $change"
      return 1
    fi
    has "$tmp/release.log" "$message"
    [[ ! -e $clone/build/release ]]
    if [[ $message == "uncommitted changes" ]]; then
      has "$tmp/release.log" "USAGE.txt"
    fi
    if [[ $when == before ]]; then
      [[ ! -e $clone/build/stub-saw-password ]] # refused before the tests ran
    fi
  done
}

release_writes_a_signed_release_from_a_clean_clone() {
  make_certificate
  make_clone
  local clone=$tmp/clone
  echo "untracked" >"$clone/notes.txt" # does not count as a change
  release 0 --sign "$tmp/test.pfx"
  [[ $(cat "$clone/build/stub-saw-password") == unset ]]
  has "$tmp/release.log" "running stub tests" # the suite's output is shown
  has "$clone/build/release/BUILDINFO" "Git-Commit: $(git -C "$clone" rev-parse HEAD)"
  fails grep -q "^Git-Tree" "$clone/build/release/BUILDINFO"
  has "$clone/build/release/BUILDINFO" "Signature: Authenticode"
  verify_checksums "$clone/build/release"
  fails grep -qF -- "$secret" "$tmp/release.log"
}

# scripts/release --sign with a password or a certificate that cannot sign
# stops before any test runs (the stub never ran), says which, and leaves
# the earlier release in build/release as it was.
release_checks_the_certificate_before_the_tests() {
  make_certificate
  pack_unsigned
  make_clone
  local clone=$tmp/clone release_before=$tmp/unsigned
  printf '%s\n' wrong >"$tmp/wrong.txt"
  local cases=(
    # password source | certificate | message
    "env:wrong|test.pfx|wrong password for $tmp/test.pfx"
    "file:$tmp/wrong.txt|test.pfx|wrong password for $tmp/test.pfx"
    "env:$password|not-a-certificate.pfx|not-a-certificate.pfx is not a PKCS#12"
  )
  local entry source cert message status
  for entry in "${cases[@]}"; do
    IFS='|' read -r source cert message <<<"$entry"
    status=0
    (
      unset RVK_SIGN_PASSWORD
      file=()
      case $source in
        env:*) export RVK_SIGN_PASSWORD=${source#env:} ;;
        file:*) file=(--password-file "${source#file:}") ;;
      esac
      release 0 --sign "$tmp/$cert" "${file[@]}"
    ) || status=$?
    if ((status == 0)) || [[ -e $clone/build/stub-saw-password ]]; then
      echo "FAILED: $message: exit code $status, and the tests ran:"
      cat "$tmp/release.log"
      return 1
    fi
    has "$tmp/release.log" "$message"
    has "$tmp/release.log" "no test was run"
    diff -r "$tmp/unsigned" "$clone/build/release"
  done
  fails grep -qF -- "$secret" "$tmp/release.log"
}

# The auditor's route to an unsigned release: the commit BUILDINFO names,
# built in a folder of its own (win32 preset, the exe alone) and packed
# with tools/package, gives the very SHA256SUMS and BUILDINFO that
# scripts/release wrote from this tree's build.
unsigned_release_is_rebuilt_from_its_commit() {
  make_clone
  local clone=$tmp/clone audit=$tmp/audit
  release 0
  git clone -q "$clone" "$audit"
  git -C "$audit" checkout -q \
    "$(sed -n 's/^Git-Commit: //p' "$clone/build/release/BUILDINFO")"
  (
    cd "$audit"
    cmake --preset win32 >"$tmp/audit.log" 2>&1
    cmake --build --preset win32 --target remove-vendor-key >>"$tmp/audit.log" 2>&1
    tools/package "$tmp/rebuilt" >>"$tmp/audit.log" 2>&1
  ) || { cat "$tmp/audit.log"; return 1; }
  diff "$clone/build/release/SHA256SUMS" "$tmp/rebuilt/SHA256SUMS"
  diff "$clone/build/release/BUILDINFO" "$tmp/rebuilt/BUILDINFO"
}

cases=(
  release_gate_refuses_skips_failures_and_uncommitted_changes
  release_writes_a_signed_release_from_a_clean_clone
  release_checks_the_certificate_before_the_tests
  unsigned_release_is_rebuilt_from_its_commit
)
run_case "$@"
