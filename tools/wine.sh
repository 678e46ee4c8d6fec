#!/usr/bin/env bash
# Wine for this project's scripts and tests: the one place that says whether
# a Wine runtime can run here, where Wine's loaders are, and how a throw-away
# prefix lives (start, copy, stop, clean up). It never touches the user's
# own prefix.
#
# Runtimes:
#   win64  64-bit programs in a 64-bit prefix (wine64)
#   wow64  32-bit programs in a 64-bit prefix: WoW64, as on 64-bit Windows
#   win32  32-bit programs in a 32-bit prefix (WINEARCH=win32)
#
#   wine.sh can-run RUNTIME       exits 0 where RUNTIME runs here; otherwise
#                                 prints why and exits 1, or 3 where its
#                                 Wine is not installed and installing it
#                                 would help (scripts/install-deps does)
#   wine.sh probe RUNTIME         as can-run, then boots a fresh prefix and
#                                 runs a program in it
#   wine.sh version               Wine's version
#   wine.sh start RUNTIME PREFIX  makes PREFIX afresh, its server kept up
#   wine.sh run RUNTIME PREFIX PROGRAM [ARG...]
#                                 runs PROGRAM there, making PREFIX if need be
#   wine.sh stop RUNTIME PREFIX   stops its server, removes PREFIX
#   wine.sh exec RUNTIME PROGRAM [ARG...]
#                                 runs PROGRAM (or, named `wineserver`,
#                                 Wine's server) in the prefix that
#                                 WINEPREFIX names (an absolute path), as
#                                 Wine itself would: the user's own, say,
#                                 which it neither makes, refuses nor
#                                 removes
#   wine.sh own RUNTIME PROGRAM [ARG...]
#                                 runs PROGRAM in a new prefix of its own,
#                                 stopped and removed when it ends, however;
#                                 with RVK_WINE_LIMIT=SECONDS, stopped past
#                                 that, saying so
#   wine.sh gtest RUNTIME PROGRAM [ARG...]
#                                 as own, for a GoogleTest program (ctest's
#                                 emulator for the end-to-end driver); with
#                                 --gtest_list_tests it prints the list with
#                                 Wine's CRs dropped, and nothing at all
#                                 where RUNTIME cannot run (the template's
#                                 fixture says why)
#   wine.sh template RUNTIME      makes sure RUNTIME's template is booted
#   wine.sh clean RUNTIME         stops and removes the template and every
#                                 prefix copied from it
#
# Booting a prefix with wineboot takes 15-30 s, minutes under load; copying a
# booted one takes a second. So where RVK_WINE_TEMPLATES names a folder, one
# prefix per runtime is booted there (the template, under a lock), and every
# prefix made after is a copy of it, noted in that folder, so that `clean`
# stops and removes all of them, also those of a run that was killed before
# it could (ctest makes the template and cleans up once per run, as a
# fixture). Without it (a script run by hand), each prefix is booted.
#
# Where RUNTIME cannot run, start, run, exec, own, gtest and template print
# "skipped: " and why, and exit 77, which ctest reports as a skip; with
# RVK_FAIL_ON_SKIP set (a release's tests), they print "FAILED: " and why,
# and exit 1.
#
# PREFIX must be absent, an empty folder, or a prefix this script made,
# which it marks as its own when it makes it; anything else (the user's
# ~/.wine, say) is refused before anything is started, stopped or removed.
# WINE64_LOADER and WINE32_LOADER, for tests, name other loaders.
#
# Exit codes: 2 for a wrong command line; otherwise the program's, or 0, or
# 1 when something failed, saying what.
set -euo pipefail

# Wine's loaders and server, as Debian installs them.
wine64=${WINE64_LOADER:-/usr/lib/wine/wine64}
wine32=${WINE32_LOADER:-/usr/lib/wine/wine}
server=/usr/lib/wine/wineserver

usage() {
  echo "usage: wine.sh can-run|probe|template|clean RUNTIME" >&2
  echo "       wine.sh start|stop RUNTIME PREFIX" >&2
  echo "       wine.sh run RUNTIME PREFIX PROGRAM [ARG...]" >&2
  echo "       wine.sh exec|own|gtest RUNTIME PROGRAM [ARG...]" >&2
  echo "       wine.sh version" >&2
  echo "RUNTIME: win64, wow64 or win32" >&2
  exit 2
}

# kernel_runs_32bit: whether this kernel runs 32-bit x86 programs, which
# 32-bit Wine is. Needs nothing installed: it writes a 96-byte i386 ELF
# program that only exits with code 42, and runs it.
kernel_runs_32bit() {
  local dir status=0
  dir=$(mktemp -d)
  # ELF header, one loadable segment at 0x08048000, then the code at
  # 0x08048054: mov ebx, 42; mov eax, 1 (exit); int 0x80
  printf '%b' \
    '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00' \
    '\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00' \
    '\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00' \
    '\x00\x00\x00\x00' \
    '\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08' \
    '\x60\x00\x00\x00\x60\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00' \
    '\xbb\x2a\x00\x00\x00\xb8\x01\x00\x00\x00\xcd\x80' >"$dir/probe"
  chmod +x "$dir/probe"
  "$dir/probe" 2>/dev/null || status=$?
  rm -rf "$dir"
  ((status == 42))
}

# why_not RUNTIME: returns 0 where RUNTIME can run here; otherwise sets $why
# and returns 1, or 3 where its Wine is not installed (on a kernel that
# would run it). The one answer to "can this runtime run here".
why_not() {
  local loaders=() loader first status
  case $1 in
    win64) loaders=("$wine64") ;;
    wow64) loaders=("$wine32" "$wine64") ;;
    win32) loaders=("$wine32") ;;
  esac
  if [[ $1 != win64 ]] && ! kernel_runs_32bit; then
    why="this kernel does not run 32-bit programs, so 32-bit Wine cannot run here"
    return 1
  fi
  for loader in "${loaders[@]}"; do
    if [[ ! -x $loader ]]; then
      why="$loader is not installed; scripts/install-deps installs it"
      return 3
    fi
    status=0
    first=$("$loader" --version 2>&1 </dev/null | head -n 1) || status=$?
    if ((status != 0)) || [[ $first != wine* ]]; then
      why="$loader does not start${first:+: $first}"
      return 1
    fi
  done
}

# unavailable RUNTIME: ends the command, as skipped or (RVK_FAIL_ON_SKIP)
# failed, where RUNTIME cannot run here.
unavailable() {
  local why status=0
  why_not "$1" || status=$?
  ((status == 0)) && return 0
  if [[ -n ${RVK_FAIL_ON_SKIP:-} ]]; then
    echo "FAILED: the $1 runtime: $why (RVK_FAIL_ON_SKIP is set: every test" \
      "must run)"
    exit 1
  fi
  echo "skipped: the $1 runtime: $why"
  exit 77
}

(($# >= 1)) || usage
command=$1
shift
case $command in
  version)
    (($# == 0)) || usage
    exec "$wine64" --version
    ;;
  can-run)
    (($# == 1)) || usage
    ;;
  probe | template | clean)
    (($# == 1)) || usage
    ;;
  start | stop)
    (($# == 2)) || usage
    ;;
  run)
    (($# >= 3)) || usage
    ;;
  exec | own | gtest)
    (($# >= 2)) || usage
    ;;
  *) usage ;;
esac
runtime=$1
shift
case $runtime in
  win64) arch=win64 boot=$wine64 loader=$wine64 ;;
  wow64) arch=win64 boot=$wine64 loader=$wine32 ;;
  win32) arch=win32 boot=$wine32 loader=$wine32 ;;
  *)
    echo "wine.sh: unknown runtime $runtime" >&2
    usage
    ;;
esac

if [[ $command == can-run || $command == probe ]]; then
  status=0
  why_not "$runtime" || status=$?
  if ((status != 0)); then
    echo "the $runtime runtime cannot run here: $why"
    exit "$status"
  fi
  [[ $command == probe ]] || exit 0
fi

prefix=
given=() # PREFIX, as given
case $command in
  start | run | stop)
    prefix=$1
    given=("$1")
    shift
    ;;
  template | clean)
    if [[ -z ${RVK_WINE_TEMPLATES:-} ]]; then
      echo "wine.sh: $command needs RVK_WINE_TEMPLATES, the folder for the" \
        "templates" >&2
      exit 2
    fi
    prefix=$RVK_WINE_TEMPLATES/$runtime
    ;;
esac

marker=.remove-vendor-key-throw-away-prefix
# is_ours FOLDER: FOLDER is absent, empty, or a prefix this script made.
is_ours() {
  [[ ! -e $1 ]] || [[ -f $1/$marker ]] ||
    [[ -z $(ls -A "$1" 2>/dev/null || echo not-a-folder) ]]
}
if [[ -n $prefix ]] && ! is_ours "$prefix"; then
  echo "wine.sh: refused: $prefix is not a throw-away prefix of these" \
    "tests (it is not empty and has no $marker); nothing was touched" >&2
  exit 1
fi

# Every registry call is a round trip to the prefix's server. On the virtual
# machines here, waking a process on another core costs several times the
# call itself, and varies widely; so a prefix's processes, its server
# included, share one CPU: the one it got when it was made (noted in it),
# else the next in turn among the prefixes made from the templates, so that
# tests that run at once spread over the CPUs (by the prefix's name, without
# templates). That makes the tests several times faster and the benchmark
# steady.
if [[ $command != probe && $command != exec && -z ${RVK_WINE_PINNED:-} ]] &&
  command -v taskset >/dev/null; then
  cpus=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status |
    tr ',' '\n' | while IFS=- read -r first last; do
      seq "$first" "${last:-$first}"
    done)
  count=$(wc -l <<<"$cpus")
  if [[ -n $prefix && -f $prefix/.cpu ]]; then
    turn=$(cat "$prefix/.cpu")
  elif [[ -d ${RVK_WINE_TEMPLATES:-} ]] && command -v flock >/dev/null; then
    # shellcheck disable=SC2016 # expanded by that sh
    turn=$(flock "$RVK_WINE_TEMPLATES" sh -c \
      'n=$(cat "$1" 2>/dev/null || echo 0); echo $((n + 1)) >"$1"; echo "$n"' \
      sh "$RVK_WINE_TEMPLATES/.turn")
  else
    turn=$(printf '%s %s' "$runtime" "$prefix" | cksum | cut -d ' ' -f 1)
  fi
  cpu=$(sed -n "$((turn % count + 1))p" <<<"$cpus")
  if taskset -c "$cpu" true 2>/dev/null; then
    # Once more, on that CPU.
    RVK_WINE_PINNED=$cpu exec taskset -c "$cpu" "$0" "$command" "$runtime" \
      "${given[@]}" "$@"
  fi
fi

case $command in
  stop | clean | probe) ;;
  gtest)
    # A runtime that cannot run has no tests to list.
    if [[ " $* " == *" --gtest_list_tests "* ]] && ! why_not "$runtime"; then
      exit 0
    fi
    unavailable "$runtime"
    ;;
  *) unavailable "$runtime" ;;
esac

# A prefix of the user's has the architecture it has.
[[ $command == exec ]] || export WINEARCH="$arch"
# Wine's own messages off, unless RVK_WINEDEBUG asks for a trace.
export WINEDEBUG="${RVK_WINEDEBUG:--all}"
# No Mono or Gecko to install, and no display to open.
export WINEDLLOVERRIDES="mscoree,mshtml="
export LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY

# The template of RUNTIME, and the folder that notes the prefixes copied
# from it, if there is one.
template=
copies=
if [[ -n ${RVK_WINE_TEMPLATES:-} ]]; then
  template=$RVK_WINE_TEMPLATES/$runtime
  copies=$RVK_WINE_TEMPLATES/$runtime.copies
fi

# A boot, or the probe's program, that takes this long is hung: far above
# the minutes it takes on a crowded machine. (The tests give a short one.)
boot_limit=${RVK_WINE_BOOT_LIMIT:-900}

# stop_server [FOLDER]: stops the server of the prefix in FOLDER (default
# PREFIX), which ends every Wine process in it, and waits until it has gone.
stop_server() {
  WINEPREFIX=${1:-$prefix} "$server" -k 2>/dev/null || true
  WINEPREFIX=${1:-$prefix} "$server" -w 2>/dev/null || true
}

# The name under which PREFIX is noted among the template's copies.
copy_note() {
  echo "$copies/$(printf '%s' "$(cd "$prefix" && pwd -P)" | cksum | cut -d ' ' -f 1)"
}

# Removes the prefix, if it is one this script made: an empty folder it was
# given is left where it is.
remove_prefix() {
  if [[ -f $prefix/$marker ]]; then
    if [[ -n $copies && -d $copies ]]; then rm -f "$(copy_note)"; fi
    rm -rf "$prefix"
  fi
}

# Stops and removes every prefix copied from the template, and the notes.
clean_copies() {
  local note copy
  [[ -d $copies ]] || return 0
  for note in "$copies"/*; do
    [[ -f $note ]] || continue
    copy=$(cat "$note")
    if [[ -f $copy/$marker ]]; then
      stop_server "$copy"
      rm -rf "$copy"
    fi
    rm -f "$note"
  done
  rmdir "$copies"
}

# boot: boots PREFIX with wineboot and waits for its server to write the
# registry.
boot() {
  local status=0
  # wineboot may exit non-zero for a part of Wine that is not installed;
  # what counts is that the registry is written.
  timeout "$boot_limit" "$boot" wineboot -i </dev/null >/dev/null 2>&1 ||
    status=$?
  if ((status == 124)); then
    echo "wine.sh: wineboot did not finish within $boot_limit s in" \
      "$prefix: stopped" >&2
    exit 1
  fi
  timeout "$boot_limit" "$server" -w || true
  if [[ ! -f $prefix/user.reg ]]; then
    echo "wine.sh: wineboot did not create $prefix (exit code $status)" >&2
    exit 1
  fi
}

# create [boot]: makes PREFIX, a copy of the template where there is one,
# unless `boot` asks for a prefix booted afresh.
create() {
  export WINEPREFIX=$prefix
  if [[ -f $prefix/.created ]]; then return; fi
  mkdir -p "$prefix"
  touch "$prefix/$marker"
  # A server is found by its folder's inode, which a new folder may reuse
  # from an old prefix whose server still runs (a run that was cut short):
  # stop it, or the new prefix would be built against the old one.
  stop_server
  if [[ ${1:-} != boot && -f $template/.created ]]; then
    # Noted before anything runs in it, so that `clean` finds it whenever
    # this is cut short. The template's server is down: its files are whole.
    mkdir -p "$copies"
    (cd "$prefix" && pwd -P) >"$(copy_note)"
    cp -a "$template/." "$prefix/"
    # Debian's Wine keeps the name of the prefix's server folder (in /tmp)
    # in this file, and tells the servers in it apart by their prefix's
    # inode. Copied, it would put every copy in the template's folder,
    # where a copy whose folder reuses the inode of one just removed finds
    # that one's server still shutting down, and is killed with it. So each
    # copy is given a folder of its own, named before anything starts in
    # it (left to Wine, the first two programs could each name one).
    if [[ -f $prefix/wineserver ]]; then
      folder=$(mktemp -d "${TMPDIR:-/tmp}/wine-XXXXXX")
      printf '%s' "${folder##*/}" >"$prefix/wineserver"
    fi
    case ${RVK_WINE_PINNED:-} in
      "" | *[!0-9]*) ;;
      *) echo "$RVK_WINE_PINNED" >"$prefix/.cpu" ;;
    esac
    return
  fi
  boot
  touch "$prefix/.created"
}

# ensure_template: boots RUNTIME's template unless it is already whole; one
# caller at a time.
ensure_template() {
  [[ -n $template ]] || return 0
  mkdir -p "$RVK_WINE_TEMPLATES"
  (
    flock 9
    if [[ ! -f $template/.created ]]; then
      prefix=$template
      stop_server
      remove_prefix
      create boot
    fi
  ) 9>"$RVK_WINE_TEMPLATES/.lock-$runtime"
}

# Makes PREFIX afresh and starts its server and Wine's services.
start() {
  stop_server
  remove_prefix
  create
  # Kept up until stop, so that each program starts quickly; detached from
  # our output, which ctest waits on.
  "$server" -p </dev/null >/dev/null 2>&1
  # The first program started in the prefix also starts Wine's own
  # services, which live as long as the server: start them here, with no
  # hold on anyone's output.
  "$boot" wineboot </dev/null >/dev/null 2>&1 || true
}

# own PROGRAM [ARG...]: runs PROGRAM in a prefix of its own and exits with
# its exit code.
own() {
  local status=0
  prefix=$(mktemp -d "${TMPDIR:-/tmp}/rvk-wine-$runtime.XXXXXX")
  touch "$prefix/$marker"
  export WINEPREFIX="$prefix"
  # However this ends, short of SIGKILL (for which `clean` is there), every
  # process in the prefix is stopped and the prefix removed.
  trap 'trap - EXIT; stop_server; remove_prefix' EXIT
  for signal in HUP INT TERM; do
    # shellcheck disable=SC2064 # the signal's name, now
    trap "echo 'wine.sh: got SIG$signal: stopping every process in' \
      '$prefix and removing it' >&2; exit 1" "$signal"
  done
  start
  # In the background, so that a signal is handled at once, with the
  # standard input kept (a background job would get /dev/null).
  exec 3<&0
  if [[ -n ${RVK_WINE_LIMIT:-} ]]; then
    timeout -k 10 "$RVK_WINE_LIMIT" "$loader" "$@" <&3 3<&- &
  else
    "$loader" "$@" <&3 3<&- &
  fi
  wait $! || status=$?
  if [[ -n ${RVK_WINE_LIMIT:-} ]] && ((status == 124)); then
    echo "wine.sh: $1 was still running after RVK_WINE_LIMIT=$RVK_WINE_LIMIT" \
      "seconds: stopped it, with every process in its prefix" >&2
  fi
  exit "$status"
}

# probe: boots a fresh prefix, never a template's copy, and runs a program
# of Wine's own in it that exits with 42: what a container that blocks a
# system call Wine needs fails, where `can-run` passes.
probe() {
  local status=0 first
  # Not local: the trap reads it when the script exits.
  dir=$(mktemp -d "${TMPDIR:-/tmp}/rvk-wine-probe.XXXXXX")
  prefix=$dir/prefix
  # What Wine leaves in the temporary folder goes with the prefix.
  mkdir "$dir/tmp"
  export TMPDIR=$dir/tmp
  export WINEPREFIX=$prefix
  trap 'stop_server; rm -rf "$dir"' EXIT
  create boot
  timeout "$boot_limit" "$loader" cmd /c exit 42 </dev/null >"$dir/log" 2>&1 ||
    status=$?
  first=$(head -n 1 "$dir/log" | tr -d '\r')
  case $status in
    42) ;;
    124)
      echo "the $runtime runtime cannot run here: a program in a fresh" \
        "prefix did not finish within $boot_limit s"
      exit 1
      ;;
    *)
      echo "the $runtime runtime cannot run here: a program in a fresh" \
        "prefix exited with $status, not 42${first:+: $first}"
      exit 1
      ;;
  esac
}

case $command in
  exec)
    if [[ ${WINEPREFIX:-} != /* ]]; then
      echo "wine.sh: exec needs WINEPREFIX, an absolute path" >&2
      exit 2
    fi
    if [[ $1 == wineserver ]]; then
      shift
      exec "$server" "$@"
    fi
    exec "$loader" "$@"
    ;;
  run)
    export WINEPREFIX="$prefix"
    create
    exec "$loader" "$@"
    ;;
  start)
    ensure_template
    export WINEPREFIX="$prefix"
    start
    ;;
  stop)
    export WINEPREFIX="$prefix"
    stop_server
    remove_prefix
    ;;
  own)
    ensure_template
    own "$@"
    ;;
  gtest)
    ensure_template
    if [[ " $* " == *" --gtest_list_tests "* ]]; then
      # Wine writes CR LF; ctest reads the names by lines.
      listing=$("$0" own "$runtime" "$@") || exit
      tr -d '\r' <<<"$listing"
      exit 0
    fi
    own "$@"
    ;;
  probe)
    probe
    echo "the $runtime runtime runs a program in a fresh prefix"
    ;;
  template)
    clean_copies
    ensure_template
    ;;
  clean)
    clean_copies
    export WINEPREFIX="$prefix"
    stop_server
    remove_prefix
    rm -f "$RVK_WINE_TEMPLATES/.turn" "$RVK_WINE_TEMPLATES"/.lock-*
    rmdir "$RVK_WINE_TEMPLATES" 2>/dev/null || true
    ;;
esac
