#!/usr/bin/env bash
# Tests of the rule for the folders the packing tools write to
# (tools/lib/out-dir.sh), through both: tools/package and
# tools/package-tests. Needs the win32 preset built.
# See lib/cases.sh for how to run one case.
set -uo pipefail
# shellcheck source=tests/tools/lib/cases.sh
source "$(dirname "$0")/lib/cases.sh"
# shellcheck source=tests/tools/lib/release-fixtures.sh
source "$(dirname "$0")/lib/release-fixtures.sh"

# Where tools/package and tools/package-tests write: OUT absent, empty
# or an earlier output of theirs is written (of either architecture, which
# the new one replaces); anything else is refused with a message naming
# it, and nothing is touched; so is a symbolic link, which would have them
# write into a folder the caller did not name. A relative OUT, and a
# relative --build, are taken from the folder the script is called from.
out_folder_is_written_only_when_it_is_new_empty_or_their_own() {
  local earlier=$tmp/earlier
  tools/package "$earlier/release" >/dev/null
  tools/package-tests "$earlier/bundle" >/dev/null
  local cases=(
    # script | what OUT is | exit code | message (for a refusal)
    "package|absent|0|"
    "package|empty|0|"
    "package|earlier|0|"
    "package|earlier, of the other architecture|0|"
    "package|someone else's file|1|holds notes.txt, which tools/package did not write"
    "package|earlier and someone else's file|1|holds notes.txt"
    "package|a file|1|is a file"
    "package|the repository|1|which tools/package did not write"
    "package|/|1|is the root of the file system"
    "package|only a .keep|1|holds .keep, which tools/package did not write"
    "package|relative, from a sub-folder|0|"
    "package|relative, with a relative --build|0|"
    "package|a symbolic link to an empty folder|1|is a symbolic link; name the folder itself"
    "package-tests|absent|0|"
    "package-tests|earlier|0|"
    "package-tests|earlier, of the other architecture|0|"
    "package-tests|someone else's file|1|holds notes.txt, which tools/package-tests did not write"
    "package-tests|earlier and someone else's file|1|holds notes.txt"
    "package-tests|a .git folder|1|holds .git, which tools/package-tests did not write"
    "package-tests|a file|1|is a file"
    "package-tests|relative, from a sub-folder|0|"
    "package-tests|relative, with a relative --build|0|"
    "package-tests|a symbolic link to an empty folder|1|is a symbolic link; name the folder itself"
  )
  local entry script what expected message out status from before zip
  local args packs
  for entry in "${cases[@]}"; do
    IFS='|' read -r script what expected message <<<"$entry"
    rm -rf "$tmp/case"
    mkdir "$tmp/case"
    out=$tmp/case/out
    from=$root
    args=()
    packs=$version
    case $what in
      absent) ;;
      empty) mkdir "$out" ;;
      earlier*)
        if [[ $script == package ]]; then
          cp -r "$earlier/release" "$out"
        else
          cp -r "$earlier/bundle" "$out"
        fi
        if [[ $what == *"someone else's"* ]]; then echo "mine" >"$out/notes.txt"; fi
        if [[ $what == *"other architecture" ]]; then
          for zip in "$out"/*-win32.zip; do mv "$zip" "${zip%32.zip}64.zip"; done
        fi
        ;;
      "someone else's file") mkdir "$out" && echo "mine" >"$out/notes.txt" ;;
      "only a .keep") mkdir "$out" && : >"$out/.keep" ;;
      "a .git folder") mkdir -p "$out/.git" && echo "mine" >"$out/.git/HEAD" ;;
      "a file") echo "mine" >"$out" ;;
      "the repository") out=$root ;;
      /) out=/ ;;
      "a symbolic link"*)
        mkdir "$tmp/case/elsewhere"
        ln -s elsewhere "$out"
        ;;
      "relative, with a relative --build")
        # The caller's own build/win32, which the repository has too: its
        # version tells whose was packed.
        mkdir -p "$tmp/case/build/win32"
        ln -s "$build"/*.exe "$tmp/case/build/win32/"
        sed 's/^CMAKE_PROJECT_VERSION:STATIC=.*/&-callers/' \
          "$build/CMakeCache.txt" >"$tmp/case/build/win32/CMakeCache.txt"
        from=$tmp/case
        out=out
        args=(--build build/win32)
        packs=$version-callers
        ;;
      relative*)
        mkdir "$tmp/case/sub"
        from=$tmp/case/sub
        out=out
        ;;
    esac
    before=$(snapshot_of "$tmp/case" "$out")
    status=0
    (cd "$from" && "$root/tools/$script" "$out" "${args[@]}") \
      >"$tmp/out.log" 2>&1 || status=$?
    if [[ $status != "$expected" ]]; then
      echo "FAILED: $script, OUT $what: exit code $status, expected $expected:"
      cat "$tmp/out.log"
      return 1
    fi
    if ((expected == 0)); then
      [[ $what != relative* ]] || out=$from/out
      written_by "$script" "$out" "$packs" "OUT $what"
      [[ ! -e $root/out ]]
    else
      has "$tmp/out.log" "$message"
      [[ $(snapshot_of "$tmp/case" "$out") == "$before" ]] ||
        { echo "FAILED: $script, OUT $what: something was touched"; return 1; }
    fi
  done
}

# snapshot_of DIR OUT: the names and checksums of every file in DIR, and of
# OUT's entries where OUT is outside it, to tell whether anything changed.
snapshot_of() {
  find "$1" -type f -exec sha256sum {} + | sort
  if [[ $2 != "$1"/* ]]; then ls -A -- "$2" 2>/dev/null || true; fi
}

# written_by SCRIPT OUT VERSION CASE: OUT holds what SCRIPT writes of the
# build of VERSION, and nothing else; a failure names CASE.
written_by() {
  local files want
  files=$(cd "$2" && echo *)
  case $1 in
    package) want="BUILDINFO SHA256SUMS remove-vendor-key-$3-win32.zip" ;;
    package-tests) want="remove-vendor-key-$3-tests-win32.zip" ;;
  esac
  [[ $files != "$want" ]] || return 0
  local missing=() entry
  for entry in $want; do
    [[ " $files " == *" $entry "* ]] || missing+=("$entry")
  done
  if ((${#missing[@]})); then
    echo "FAILED: $1, $4: no ${missing[*]} in OUT, which holds: $files ($2)"
  else
    echo "FAILED: $1, $4: OUT holds more than $want: $files ($2)"
  fi
  return 1
}

cases=(
  out_folder_is_written_only_when_it_is_new_empty_or_their_own
)
run_case "$@"
