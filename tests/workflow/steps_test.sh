#!/usr/bin/env bash
# Tests what the release workflow runs from this tree besides
# scripts/release: the probes before the build (scripts/wine32-runs, and the
# vm.mmap_rnd_bits guard of the sanitizer build), the checks of a release
# tag against the sources and BUILDINFO (scripts/release-tag-matches) and
# that it has no release yet (scripts/release-is-new), and where the
# workflow runs them. See tests/lib/cases.sh for how to run one case.
set -uo pipefail
source "$(dirname "$0")/../lib/cases.sh"

cmake=${CMAKE_COMMAND:-cmake}

fail() {
  echo "FAILED: $*"
  exit 1
}

# expect STATUS PATTERN COMMAND...: runs COMMAND, which must exit with
# STATUS and print a line matching PATTERN (an ERE; empty for any output),
# or, for CMake's messages, which it wraps, text once the lines are joined.
expect() {
  local want=$1 pattern=$2 status=0
  shift 2
  "$@" >"$tmp/out" 2>&1 || status=$?
  cat "$tmp/out"
  ((status == want)) || fail "exit code $status, expected $want"
  if [[ -n $pattern ]] && ! grep -Eq "$pattern" "$tmp/out" &&
    ! tr -s '\n ' '  ' <"$tmp/out" | grep -Eq "$pattern"; then
    fail "no line matches /$pattern/"
  fi
}

# wine32-runs in a temporary folder of its own, which must be empty again
# afterwards: the probe removes its prefix, and nothing else.
probe() {
  local want=$1 pattern=$2
  shift 2
  mkdir -p "$tmp/tmp"
  expect "$want" "$pattern" env TMPDIR="$tmp/tmp" "$@" scripts/wine32-runs
  if [[ -n $(ls -A "$tmp/tmp") ]]; then
    fail "left behind: $(ls -A "$tmp/tmp")"
  fi
}

# A stand-in for Wine's loader: `--version` and `wineboot` succeed (wineboot
# writes a registry only when `makes_prefix` is given), and a program run
# does what `program` says.
fake_wine() {
  local program=$1 makes_prefix=${2:-}
  mkdir -p "$tmp/fake"
  cat >"$tmp/fake/wine" <<EOF
#!/usr/bin/env bash
case \$1 in
  --version) echo wine-fake ;;
  wineboot) ${makes_prefix:+mkdir -p "\$WINEPREFIX" && touch "\$WINEPREFIX/system.reg"} ;;
  *) $program ;;
esac
EOF
  chmod +x "$tmp/fake/wine"
}

# configure PRESET VALUE: configures the project with PRESET, as
# CMakePresets.json gives it, and vm.mmap_rnd_bits read as VALUE, as far as
# its project() call: the guard runs before it, and a file included there
# ends the configure, so that a build the guard lets through costs no
# compiler checks. Prints which of the two stopped it.
configure() {
  local preset=$1 value=$2
  echo "$value" >"$tmp/mmap_rnd_bits"
  echo 'message(FATAL_ERROR "reached project(), past the guard")' \
    >"$tmp/reached.cmake"
  echo "-- preset $preset, vm.mmap_rnd_bits $value"
  expect 1 '' "$cmake" -S . -B "$tmp/build" --preset "$preset" \
    "-DRVK_MMAP_RND_BITS_FILE=$tmp/mmap_rnd_bits" \
    "-DCMAKE_PROJECT_TOP_LEVEL_INCLUDES=$tmp/reached.cmake"
  rm -rf "$tmp/build"
}

# stops PRESET VALUE, goes_on PRESET VALUE: the guard stops that configure,
# naming the value and the fix, or lets it through.
stops() {
  configure "$1" "$2"
  tr -s '\n ' '  ' <"$tmp/out" |
    grep -Eq "vm\.mmap_rnd_bits is $2 .*sysctl vm\.mmap_rnd_bits=28" ||
    fail "preset $1 at vm.mmap_rnd_bits $2: not stopped by the guard"
}
goes_on() {
  configure "$1" "$2"
  grep -q 'reached project(), past the guard' "$tmp/out" ||
    fail "preset $1 at vm.mmap_rnd_bits $2: stopped before project()"
}

guard() {
  local want=$1 pattern=$2 value=$3
  echo "$value" >"$tmp/mmap_rnd_bits"
  echo "-- the guard on its own, vm.mmap_rnd_bits $value"
  expect "$want" "$pattern" "$cmake" \
    "-DRVK_MMAP_RND_BITS_FILE=$tmp/mmap_rnd_bits" \
    -P cmake/check_mmap_rnd_bits.cmake
}

# tag TAG STATUS BUILDINFO-TEXT: release-tag-matches on a BUILDINFO with
# that text.
tag() {
  printf '%b' "$3" >"$tmp/BUILDINFO"
  echo "-- $1 against $(tr '\n' '|' <"$tmp/BUILDINFO")"
  expect "$2" '' scripts/release-tag-matches "$1" "$tmp/BUILDINFO"
}

wine32_runs.without_a_loader() {
  probe 1 'wine32-runs: .*/none\) is not installed$' \
    WINE32_LOADER="$tmp/none" RVK_PROBE_CC=true
}

wine32_runs.checks_the_exit_code() {
  # A loader that starts, boots and runs nothing is no 32-bit Wine.
  fake_wine "exit 0" makes_prefix
  probe 1 '^wine32-runs: the probe program exited with 0, not 42' \
    WINE32_LOADER="$tmp/fake/wine" RVK_PROBE_CC=true
}

wine32_runs.stops_a_hang() {
  fake_wine "exec sleep 600" makes_prefix
  probe 1 '^wine32-runs: the probe program did not finish within 2 s$' \
    WINE32_LOADER="$tmp/fake/wine" RVK_PROBE_CC=true RVK_PROBE_TIMEOUT=2
}

wine32_runs.needs_a_prefix() {
  fake_wine "exit 42"
  probe 1 '^wine32-runs: wineboot could not create a win32 prefix' \
    WINE32_LOADER="$tmp/fake/wine" RVK_PROBE_CC=true
}

wine32_runs.on_this_machine() {
  # 32-bit Wine that is installed on a kernel that runs 32-bit programs
  # must pass; anywhere else the probe must fail, with its reason.
  command -v i686-w64-mingw32-gcc >/dev/null || {
    echo "skipped: no i686-w64-mingw32-gcc to build the probe program"
    exit 77
  }
  if scripts/kernel-runs-32bit && /usr/lib/wine/wine --version >/dev/null 2>&1; then
    probe 0 ''
  else
    probe 1 '^wine32-runs: '
  fi
}

wine32_runs.mechanics_on_wine64() {
  # The whole probe, prefix and program, with the 64-bit loader in a
  # 64-bit prefix: what the 32-bit run does, where that cannot run.
  if [[ ! -x /usr/lib/wine/wine64 ]] ||
    ! command -v x86_64-w64-mingw32-gcc >/dev/null; then
    echo "skipped: needs /usr/lib/wine/wine64 and x86_64-w64-mingw32-gcc"
    exit 77
  fi
  probe 0 '' WINE32_LOADER=/usr/lib/wine/wine64 RVK_PROBE_WINEARCH=win64 \
    RVK_PROBE_CC=x86_64-w64-mingw32-gcc
}

# The sanitizer build (the host preset) stops above 28, at the first value
# past the limit too; at 28 and below it goes on, and so does the bench
# preset, which has no AddressSanitizer, at any value.
mmap_rnd_bits.presets() {
  stops host 29
  stops host 32
  goes_on host 28
  goes_on host 18
  goes_on bench 29
  goes_on bench 32
}

mmap_rnd_bits.script() {
  guard 1 'vm\.mmap_rnd_bits is 29 .*sysctl vm\.mmap_rnd_bits=28' 29
  guard 1 'vm\.mmap_rnd_bits is 32 .*sysctl vm\.mmap_rnd_bits=28' 32
  guard 0 '' 28
  guard 1 "holds 'many', not a number" many
  echo "-- the guard on its own, without the file"
  expect 0 '' "$cmake" "-DRVK_MMAP_RND_BITS_FILE=$tmp/none" \
    -P cmake/check_mmap_rnd_bits.cmake
}

release_tag.table() {
  info='Git-Commit: 0123abc\n'
  tag v1.2.0 0 "Version: 1.2.0\n$info"
  tag v1.2.0 0 "Version: 1.2.0\r\n$info"
  tag v1.2.0 1 "Version: 1.2.1\n$info"
  tag v1.2.0 1 "Version: 1.2.0.1\n$info"
  tag v1.2 1 "Version: 1.2.0\n$info"
  tag 1.2.0 1 "Version: 1.2.0\n$info"
  tag v1.2.0-rc1 1 "Version: 1.2.0\n$info"
  tag v1.2.0 1 "$info"
  tag v1.2.0 1 "Version: 1.2.0\nVersion: 1.2.0\n"
  tag v1.2.0 1 "Version:  1.2.0\n"
  expect 1 'is missing' scripts/release-tag-matches v1.2.0 "$tmp/none"
}

# The tag against the sources' own version, as the release workflow checks
# it right after the checkout: only v and that version, as GITHUB_REF_NAME
# gives it, passes.
release_tag.against_the_sources() {
  local version
  version=$(sed -n 's/^project(.* VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
  [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "no version in CMakeLists.txt"
  local cases=(
    # tag | exit code | message
    "v$version|0|"
    "$version|1|tag $version does not match project\(VERSION\) $version in CMakeLists.txt \(its tag is v$version\)"
    "v${version%.*}|1|does not match"
    "v$version-rc1|1|does not match"
    "v${version%.*}.0${version##*.}|1|does not match"
    "v${version}x|1|does not match"
    "V$version|1|does not match"
    "|1|no tag given"
    "refs/tags/v$version|1|is a ref; give the tag's name"
  )
  local entry tag want pattern
  for entry in "${cases[@]}"; do
    IFS='|' read -r tag want pattern <<<"$entry"
    echo "-- tag '$tag'"
    expect "$want" "$pattern" scripts/release-tag-matches "$tag" --cmake CMakeLists.txt
  done
  # CMakeLists.txt texts that name no single version.
  local texts=(
    'project(remove_vendor_key LANGUAGES CXX)\n'
    'project(a VERSION 1.2.0)\nproject(b VERSION 1.3.0)\n'
    '# project(a VERSION 1.2.0)\n'
  )
  local text
  for text in "${texts[@]}"; do
    printf '%b' "$text" >"$tmp/CMakeLists.txt"
    echo "-- $(tr '\n' '|' <"$tmp/CMakeLists.txt")"
    expect 1 'holds no single project\(VERSION\) version' \
      scripts/release-tag-matches v1.2.0 --cmake "$tmp/CMakeLists.txt"
  done
  printf 'project(a VERSION 1.2.0 LANGUAGES CXX)\n' >"$tmp/CMakeLists.txt"
  expect 0 '' scripts/release-tag-matches v1.2.0 --cmake "$tmp/CMakeLists.txt"
  expect 1 'is missing' scripts/release-tag-matches v1.2.0 --cmake "$tmp/none"
}

# In the release workflow, the step right after the release job's checkout
# checks the tag against the sources, on a tag; the publish job checks it
# against BUILDINFO before it attests.
release_tag.checked_first_in_the_workflow() {
  local workflow=.github/workflows/release.yml
  awk '/^  release:/ { job = 1 } /^  windows:/ { job = 0 }
    job && /uses: actions\/checkout@/ { after = 1; next }
    after && /^      - / { step++ }
    after && step == 1 { print }' "$workflow" >"$tmp/step"
  cat "$tmp/step"
  grep -q "if: startsWith(github.ref, 'refs/tags/')" "$tmp/step" ||
    fail "the step after the checkout runs on other refs than tags, or is another step"
  grep -qF 'run: scripts/release-tag-matches "$GITHUB_REF_NAME" --cmake CMakeLists.txt' "$tmp/step" ||
    fail "the step after the release job's checkout does not check the tag against CMakeLists.txt"
}

# The publish job: in a public repository only, and in this order: the tag
# against BUILDINFO, no release for it yet, the attestation, the release.
release_tag.publish_checks_before_it_attests() {
  local workflow=.github/workflows/release.yml
  awk '/^  publish:/ { job = 1 } job' "$workflow" >"$tmp/publish"
  grep -q "if: startsWith(github.ref, 'refs/tags/v') && !github.event.repository.private" \
    "$tmp/publish" || fail "the publish job may run in a private repository"
  grep -oE 'release-tag-matches "\$GITHUB_REF_NAME" release/BUILDINFO|release-is-new|attest-build-provenance|gh release create' \
    "$tmp/publish" | paste -sd'>' >"$tmp/order"
  cat "$tmp/order"
  [[ $(cat "$tmp/order") == 'release-tag-matches "$GITHUB_REF_NAME" release/BUILDINFO>release-is-new>attest-build-provenance>gh release create' ]] ||
    fail "the publish job does not check the tag and that it has no release before it attests"
}

# scripts/release-is-new with a stand-in for gh that answers as GitHub does
# for a tag with a release, a draft, none, and when it cannot tell.
release_tag.release_is_new() {
  mkdir -p "$tmp/fake"
  cat >"$tmp/fake/gh" <<'GH'
#!/usr/bin/env bash
printf '%s\n' "$*" >>"$(dirname "$0")/gh.log"
case $(cat "$(dirname "$0")/answer") in
  exists) echo '{"isDraft":false,"tagName":"v1.2.0","url":"https://example.invalid/r"}' ;;
  draft) echo '{"isDraft":true,"tagName":"v1.2.0","url":"https://example.invalid/r"}' ;;
  absent) echo "release not found" >&2; exit 1 ;;
  denied) echo "HTTP 401: Bad credentials (https://api.github.com/graphql)" >&2; exit 1 ;;
esac
GH
  chmod +x "$tmp/fake/gh"
  local cases=(
    # gh's answer | exit code | message
    "absent|0|has no release for v1.2.0 yet"
    "exists|1|owner/repo already has a release for v1.2.0, so nothing is attested"
    "draft|1|already has a release for v1.2.0"
    "denied|1|cannot tell whether owner/repo has a release for v1.2.0: HTTP 401"
  )
  local entry answer want pattern
  for entry in "${cases[@]}"; do
    IFS='|' read -r answer want pattern <<<"$entry"
    echo "$answer" >"$tmp/fake/answer"
    echo "-- gh answers: $answer"
    expect "$want" "$pattern" env PATH="$tmp/fake:$PATH" \
      scripts/release-is-new v1.2.0 owner/repo
  done
  grep -qx 'release view v1.2.0 --repo owner/repo --json tagName,isDraft,url' \
    "$tmp/fake/gh.log" || fail "gh was asked: $(cat "$tmp/fake/gh.log")"
}

cases=(
  wine32_runs.without_a_loader
  wine32_runs.checks_the_exit_code
  wine32_runs.stops_a_hang
  wine32_runs.needs_a_prefix
  wine32_runs.on_this_machine
  wine32_runs.mechanics_on_wine64
  mmap_rnd_bits.presets
  mmap_rnd_bits.script
  release_tag.table
  release_tag.against_the_sources
  release_tag.checked_first_in_the_workflow
  release_tag.publish_checks_before_it_attests
  release_tag.release_is_new
)
run_case "$@"
