#!/usr/bin/env bash
# Tests of tools/release-tag-matches, which the release workflow runs to
# check a tag against the sources' version and against BUILDINFO. See
# lib/cases.sh for how to run one case.
set -uo pipefail
# shellcheck source=tests/tools/lib/cases.sh
source "$(dirname "$0")/lib/cases.sh"

# tag TAG STATUS BUILDINFO-TEXT: release-tag-matches on a BUILDINFO with
# that text.
tag() {
  printf '%b' "$3" >"$tmp/BUILDINFO"
  echo "-- $1 against $(tr '\n' '|' <"$tmp/BUILDINFO")"
  expect "$2" '' tools/release-tag-matches "$1" "$tmp/BUILDINFO"
}

table() {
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
  expect 1 'is missing' tools/release-tag-matches v1.2.0 "$tmp/none"
}

# The tag against the sources' own version, as the release workflow checks
# it right after the checkout: only v and that version, as GITHUB_REF_NAME
# gives it, passes.
against_the_sources() {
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
    expect "$want" "$pattern" tools/release-tag-matches "$tag" --cmake CMakeLists.txt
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
      tools/release-tag-matches v1.2.0 --cmake "$tmp/CMakeLists.txt"
  done
  printf 'project(a VERSION 1.2.0 LANGUAGES CXX)\n' >"$tmp/CMakeLists.txt"
  expect 0 '' tools/release-tag-matches v1.2.0 --cmake "$tmp/CMakeLists.txt"
  expect 1 'is missing' tools/release-tag-matches v1.2.0 --cmake "$tmp/none"
}

cases=(table against_the_sources)
run_case "$@"
