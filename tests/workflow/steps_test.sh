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

# configure STATUS PATTERN VALUE FLAGS: configures the project, as the host
# and bench presets do, with vm.mmap_rnd_bits read as VALUE.
configure() {
  local want=$1 pattern=$2 value=$3 flags=$4
  echo "$value" >"$tmp/mmap_rnd_bits"
  expect "$want" "$pattern" "$cmake" -S . -B "$tmp/build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS=$flags" \
    "-DCMAKE_EXE_LINKER_FLAGS=$flags" \
    "-DCMAKE_CXX_COMPILER=${CXX:-c++}" \
    "-DRVK_MMAP_RND_BITS_FILE=$tmp/mmap_rnd_bits"
}

guard() {
  local want=$1 pattern=$2 value=$3
  echo "$value" >"$tmp/mmap_rnd_bits"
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

asan=-fsanitize=address,undefined
stops='vm\.mmap_rnd_bits is 32 .*sysctl vm\.mmap_rnd_bits=28'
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

mmap_rnd_bits.stops_asan_at_32() {
  configure 1 "$stops" 32 "$asan"
}

mmap_rnd_bits.asan_at_28() {
  configure 0 '' 28 "$asan"
}

mmap_rnd_bits.no_asan_at_32() {
  configure 0 '' 32 ""
}

mmap_rnd_bits.script_at_32() {
  guard 1 "$stops" 32
}

mmap_rnd_bits.script_at_28() {
  guard 0 '' 28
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
  mmap_rnd_bits.stops_asan_at_32
  mmap_rnd_bits.asan_at_28
  mmap_rnd_bits.no_asan_at_32
  mmap_rnd_bits.script_at_32
  mmap_rnd_bits.script_at_28
  release_tag.table
  release_tag.against_the_sources
  release_tag.checked_first_in_the_workflow
  release_tag.publish_checks_before_it_attests
  release_tag.release_is_new
)
run_case "$@"
