#!/usr/bin/env bash
# Tests of scripts/run on one Wine runtime (see tools/wine.sh):
#
#   run_test.sh CASE RUNTIME DRIVER
#
# DRIVER is the end-to-end driver of the same build, which narrows a key's
# security for the refusal case. On win64, scripts/run is made to take the
# 64-bit build, as on a machine without 32-bit Wine; the 32-bit runtimes
# are skipped, saying why, where 32-bit Wine cannot run. Each case checks
# what scripts/run printed, its exit code, and the vendor key afterwards,
# read through wine.sh. A case runs in the run's prefix (cases.sh's
# run_prefix), and puts back what it changed there, but where it must have
# a prefix of its own: one Wine cannot read, one booted that moment, the
# demo's. No case limits how long anything takes: ctest's TIMEOUT catches a
# hang. See tests/lib/cases.sh for how to run one case.
set -uo pipefail
# shellcheck source=tests/tools/lib/cases.sh
source "$(dirname "$0")/lib/cases.sh"

# shellcheck source=tools/lib/vendor.sh
source "$root/tools/lib/vendor.sh"
runtime=
shared=
case_cleanup() {
  local demo
  for demo in "$tmp"/demo-tmp/*/prefix; do
    if [[ -d $demo ]]; then "$wine" stop "$runtime" "$demo" 2>/dev/null; fi
  done
  if [[ -d $tmp/fresh ]]; then
    WINEPREFIX=$tmp/fresh "$wine" exec "$runtime" wineserver -k 2>/dev/null
    stop_wine_in "$tmp/fresh"
  fi
  # The run's prefix as the case found it: no vendor key, no narrowed key.
  if [[ -n $shared ]]; then
    "$wine" run "$runtime" "$shared" "$driver" --restore-security \
      </dev/null >/dev/null 2>&1
    "$wine" run "$runtime" "$shared" reg delete "HKCU\\$vendor_key" /f \
      </dev/null >/dev/null 2>&1
  fi
}

# use RUNTIME DRIVER: makes scripts/run take RUNTIME's build, and skips
# where it cannot run.
use() {
  runtime=$1 driver=$2
  if [[ $runtime == win64 ]]; then
    # A 32-bit loader that is there but does not start: a missing one
    # would have install-deps install 32-bit Wine where the kernel runs it.
    printf '#!/bin/sh\necho "a stand-in that does not start" >&2\nexit 1\n' \
      >"$tmp/no-32-bit-wine"
    chmod +x "$tmp/no-32-bit-wine"
    export WINE32_LOADER=$tmp/no-32-bit-wine
  elif ! why=$("$wine" can-run "$runtime"); then
    skip "$why"
  fi
}

# use_prefix [own]: sets WINEPREFIX to the run's prefix, with no vendor key
# (whatever a test stopped part-way left), or, with `own`, to a prefix of
# the case's own, $tmp/prefix.
use_prefix() {
  if [[ ${1:-} == own ]]; then
    wine_prefix "$runtime" "$tmp/prefix"
    export WINEPREFIX=$tmp/prefix
  else
    run_prefix "$runtime"
    shared=$prefix
    export WINEPREFIX=$prefix
    "$wine" exec "$runtime" reg delete "HKCU\\$vendor_key" /f \
      </dev/null >/dev/null 2>&1 || true
  fi
}

# prefix_with_key [own]: as use_prefix, and gives the prefix a vendor key
# with a sub-key and a value.
prefix_with_key() {
  use_prefix "$@"
  add_key Studio
}

# add_key KEY: adds the vendor key's sub-key KEY, with a value Data.
add_key() {
  "$wine" exec "$runtime" reg add "HKCU\\$vendor_key\\$1" /v Data /d 1 /f \
    </dev/null >/dev/null 2>&1
}

# stop_server: stops the server of $WINEPREFIX, which writes its registry
# files.
stop_server() {
  "$wine" exec "$runtime" wineserver -k 2>/dev/null || true
  "$wine" exec "$runtime" wineserver -w
}

# key_state: the vendor key in $WINEPREFIX, read through wine.sh: "absent",
# or "present" and its listing (reg query /s, as far as it can be read).
# Fails, saying why, where Wine cannot read the registry: a failed read is
# never taken for an absent key.
key_state() {
  local parent
  if ! parent=$("$wine" exec "$runtime" reg query 'HKCU\Software' \
    </dev/null 2>&1 | tr -d '\r'); then
    echo "FAILED: cannot read the registry of $WINEPREFIX: $parent" >&2
    return 1
  fi
  if ! grep -qixF "HKEY_CURRENT_USER\\$vendor_key" <<<"$parent"; then
    echo absent
    return
  fi
  echo present
  { "$wine" exec "$runtime" reg query "HKCU\\$vendor_key" /s </dev/null \
    2>/dev/null || true; } | tr -d '\r' | sed '/^$/d'
}

# ran EXPECTED [COMMAND...]: COMMAND (default scripts/run), with its output
# in $tmp/run.log; fails, showing that, unless it exits with EXPECTED.
ran() {
  local expected=$1 status=0
  shift
  (($#)) || set -- scripts/run
  "$@" </dev/null >"$tmp/run.log" 2>&1 || status=$?
  if ((status != expected)); then
    echo "FAILED: $* exited with $status, expected $expected:"
    cat "$tmp/run.log"
    return 1
  fi
}

# A relative WINEPREFIX is from the caller's folder: from the repository's
# root, where scripts/run once handed it to Wine as it was (which refuses a
# relative one); and from another folder, where it once looked for it from
# the root.
takes_a_relative_prefix_from_the_callers_folder() {
  use "$@"
  prefix_with_key
  local absolute=$WINEPREFIX entry from relative
  mkdir "$tmp/elsewhere"
  local cases=(
    # called from | WINEPREFIX
    "$root|$(realpath --relative-to="$root" "$absolute")"
    "$tmp/elsewhere|$(realpath --relative-to="$tmp/elsewhere" "$absolute")"
  )
  for entry in "${cases[@]}"; do
    IFS='|' read -r from relative <<<"$entry"
    add_key Studio
    (cd "$from" && WINEPREFIX=$relative ran 0 "$root/scripts/run")
    has "$tmp/run.log" "on Wine prefix $(cd "$absolute" && pwd -P)"
    has "$tmp/run.log" "vendor key: present (2 keys, 1 values)"
    has "$tmp/run.log" "vendor key: absent"
    [[ $(key_state) == absent ]]
  done
}

# Where Wine will not read the prefix's registry, scripts/run says so,
# naming the prefix and with Wine's reason, and runs nothing: the key is
# not "absent" then. The prefixes Wine refuses here, as users have them:
# on win64, one made by 32-bit Wine (which the 32-bit runtimes take); as
# root, another user's (`sudo scripts/run`, say).
names_a_prefix_whose_registry_wine_cannot_read() {
  use "$@"
  # Its own: the case makes it one Wine cannot read.
  prefix_with_key own
  local cases=() entry kind says
  # a prefix Wine refuses | what Wine says of it
  if [[ $runtime == win64 ]]; then cases+=("32-bit|is a 32-bit installation"); fi
  if (($(id -u) == 0)); then cases+=("another user's|is not owned by you"); fi
  ((${#cases[@]})) ||
    skip "the $runtime runtime takes a 32-bit prefix, and only root can" \
      "make a prefix of another user's"
  for entry in "${cases[@]}"; do
    IFS='|' read -r kind says <<<"$entry"
    stop_server
    case $kind in
      32-bit) sed -i 's/^#arch=win64$/#arch=win32/' "$WINEPREFIX"/*.reg ;;
      *) chown 65534 "$WINEPREFIX" ;;
    esac
    ran 1
    has "$tmp/run.log" "cannot read the registry of the Wine prefix $WINEPREFIX"
    has "$tmp/run.log" "$says"
    has "$tmp/run.log" "the program was not run"
    fails grep -e absent -e "exit code" "$tmp/run.log"
    case $kind in
      32-bit) sed -i 's/^#arch=win32$/#arch=win64/' "$WINEPREFIX"/*.reg ;;
      *) chown "$(id -u)" "$WINEPREFIX" ;;
    esac
    grep -qF "Data    REG_SZ    1" <(key_state)
  done
}

# The removal stops at a key that refuses the rights the program asks for;
# scripts/run says where, the key it reaches from the vendor key through
# the first sub-key of each, as the program goes, and exits 1: the vendor
# key is still there. The program itself exits 0, as it always does. Its
# counts, before and after, leave out the key it cannot read, and say so,
# naming it.
fails_and_says_where_a_refused_removal_stopped() {
  use "$@"
  local key state
  use_prefix
  for key in 'A' 'B\B1' 'B\B2\Deeper' 'C'; do add_key "$key"; done
  "$wine" exec "$runtime" "$driver" --refuse "$vendor_key\\B\\B2" \
    </dev/null >/dev/null 2>&1
  ran 1
  cat "$tmp/run.log"
  local unread="1 more key could not be read, nor what is below it: HKEY_CURRENT_USER\\$vendor_key\\B\\B2)"
  has "$tmp/run.log" "vendor key: present (5 keys, 3 values; $unread"
  has "$tmp/run.log" "vendor key: present (3 keys, 1 values; $unread"
  has "$tmp/run.log" "exit code 0"
  has "$tmp/run.log" "the vendor key is still there: the removal stopped at HKEY_CURRENT_USER\\$vendor_key\\B\\B2,"
  has "$tmp/run.log" 'see README.md, "Known limits"'
  grep -qx '## Known limits' README.md ||
    fail "README.md has no section \"Known limits\", which scripts/run names"
  [[ $(grep -c "^vendor key: present" "$tmp/run.log") == 2 ]]
  # A and B\B1 went; B\B2, C and the vendor key stay.
  state=$(key_state)
  grep -qxF "HKEY_CURRENT_USER\\$vendor_key\\C" <<<"$state"
  fails grep -qiF "HKEY_CURRENT_USER\\$vendor_key\\A" <<<"$state"
}

# Anything but a built program where the exe goes is refused, naming it,
# and nothing runs: a folder (which the build takes for an exe newer than
# its sources, and Wine would open and wait on forever), or a file that is
# not a Windows program. A program that never ends is stopped at the time
# limit (here RVK_RUN_LIMIT's few seconds), saying so, with nothing of it
# left running. Each time scripts/run exits 1 and the key stays. In a
# scratch copy of the tree, built there.
refuses_what_is_not_a_built_exe_and_stops_a_hung_one() {
  use "$@"
  local copy=$tmp/copy preset=win64 name entry place says compiler
  if [[ $runtime != win64 ]]; then preset=win32; fi
  mkdir "$copy"
  for name in "$root"/* "$root"/.[!.]*; do
    case ${name##*/} in
      build | .git) ;;
      *) cp -a "$name" "$copy/" ;;
    esac
  done
  (cd "$copy" && cmake --preset "$preset" &&
    cmake --build --preset "$preset" --target remove-vendor-key) \
    >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; return 1; }
  local exe=$copy/build/$preset/remove-vendor-key.exe
  compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' \
    "$copy/build/$preset/CMakeCache.txt")
  printf '#include <windows.h>\nint main() {\n  for (;;) Sleep(1000);\n}\n' \
    >"$tmp/hang.cpp"
  "$compiler" -static -o "$tmp/hang.exe" "$tmp/hang.cpp"
  prefix_with_key
  local cases=(
    # what takes the exe's place | what scripts/run must say
    "a folder|refused: $exe is a folder, not a program the build made"
    "a text file|refused: $exe is a file that is not a Windows program"
    "a hung program|was still running after 5 s, which only a hung program takes: stopped it"
  )
  for entry in "${cases[@]}"; do
    IFS='|' read -r place says <<<"$entry"
    rm -rf "$exe"
    case $place in
      "a folder") mkdir "$exe" ;;
      "a text file") echo "not a program" >"$exe" ;;
      *) cp "$tmp/hang.exe" "$exe" ;;
    esac
    RVK_RUN_LIMIT=5 ran 1 "$copy/scripts/run"
    has "$tmp/run.log" "$says"
    if [[ $place == "a hung program" ]]; then
      has "$tmp/run.log" "no exit code: stopped after 5 s"
      fails pgrep -af -- "${tmp##*/}/copy/build"
    else
      fails grep -e "vendor key:" -e "exit code" "$tmp/run.log"
    fi
    grep -qF "Data    REG_SZ    1" <(key_state)
  done
}

# A prefix made seconds ago has drive_c and dosdevices, and no system.reg
# until its server stops: scripts/run must take it. A folder that is not a
# prefix, it must refuse, and leave as it was.
takes_a_fresh_prefix_and_refuses_other_folders() {
  use "$@"
  local arch=win64
  if [[ $runtime == win32 ]]; then arch=win32; fi
  mkdir -p "$tmp/fresh"
  # Not a prefix of ours, so Wine puts its server's folder in TMPDIR and
  # leaves it there: the case's own folder takes it away.
  export WINEPREFIX=$tmp/fresh WINEARCH=$arch WINEDEBUG=-all \
    WINEDLLOVERRIDES="mscoree,mshtml=" TMPDIR=$tmp
  unset DISPLAY WAYLAND_DISPLAY
  "$wine" exec "$runtime" wineserver -p </dev/null >/dev/null 2>&1
  "$wine" exec "$runtime" wineboot -i </dev/null >/dev/null 2>&1 || true
  # The server writes system.reg every 30 s or so, which a slow wineboot
  # outlasts; without it, the prefix is as a fresh one is in its first
  # seconds, which is what the case needs.
  rm -f "$WINEPREFIX/system.reg"
  add_key Studio
  ran 0
  has "$tmp/run.log" "vendor key: present (2 keys, "
  has "$tmp/run.log" "vendor key: absent"
  [[ $(key_state) == absent ]]

  local folder=$tmp/not-a-prefix
  mkdir -p "$folder/drive_c"
  echo "a file" >"$folder/notes.txt"
  for WINEPREFIX in "$folder" "$tmp/no-such-folder"; do
    ran 1
    has "$tmp/run.log" "is not a Wine prefix"
  done
  [[ $(cd "$folder" && echo *) == "drive_c notes.txt" ]]
  [[ ! -e $tmp/no-such-folder ]]
}

# The demo shows the sample vendor tree gone and the look-alike key kept,
# ends with its verdict, and removes its throw-away prefix. Its first line
# says what it is doing, not which tests this machine would skip.
demo_removes_the_sample_tree_and_keeps_the_lookalike() {
  use "$@"
  mkdir "$tmp/demo-tmp"
  TMPDIR=$tmp/demo-tmp ran 0 scripts/run --demo
  cat "$tmp/run.log"
  fails grep -qi skip <(head -n 1 "$tmp/run.log")
  sed -n '/^after:$/,$p' "$tmp/run.log" >"$tmp/after.log"
  has "$tmp/after.log" "HKCU\\$vendor_key: no such key"
  has "$tmp/after.log" "HKEY_CURRENT_USER\\$vendor_key Tools"
  [[ $(tail -n 1 "$tmp/run.log") == \
    "verdict: vendor tree removed; look-alike key kept" ]]
  # Its folder, made with mktemp -d; Wine's server leaves a lock of its own.
  fails compgen -G "$tmp/demo-tmp/tmp.*"
}

cases=(
  takes_a_relative_prefix_from_the_callers_folder
  names_a_prefix_whose_registry_wine_cannot_read
  fails_and_says_where_a_refused_removal_stopped
  refuses_what_is_not_a_built_exe_and_stops_a_hung_one
  takes_a_fresh_prefix_and_refuses_other_folders
  demo_removes_the_sample_tree_and_keeps_the_lookalike
)
run_case "$@"
