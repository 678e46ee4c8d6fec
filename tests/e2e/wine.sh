#!/bin/sh
# Runs Windows programs under Wine in a throw-away prefix of their own, never
# the user's, on one of three runtimes:
#   win64  64-bit programs in a 64-bit prefix (wine64)
#   wow64  32-bit programs in a 64-bit prefix: WoW64, as on 64-bit Windows
#   win32  32-bit programs in a 32-bit prefix (WINEARCH=win32)
#
#   wine.sh start RUNTIME PREFIX                make PREFIX afresh, keep its
#                                               server up
#   wine.sh run RUNTIME PREFIX PROGRAM [ARG...] run PROGRAM, making PREFIX if
#                                               needed
#   wine.sh stop RUNTIME PREFIX                 stop its server, remove PREFIX
#   wine.sh own RUNTIME PROGRAM [ARG...]        run PROGRAM in a new prefix of
#                                               its own, which is stopped and
#                                               removed when it ends, however
#                                               (with RVK_WINE_LIMIT=SECONDS,
#                                               it is stopped past that)
#   wine.sh template RUNTIME                    make the template for RUNTIME
#   wine.sh clean RUNTIME                       stop and remove the template
#                                               and every prefix made from it
#
# Booting a prefix with wineboot takes 15-30 s, minutes under load; copying
# a booted one takes a second. So where RVK_WINE_TEMPLATES names a folder,
# `template` boots one prefix there per runtime, and every prefix made after
# is a copy of it, noted in that folder, so that `clean` stops and removes
# all of them, also those of a run that was killed before it could (ctest
# makes the template and cleans up once per run, as a fixture). Without a
# template (a script run by hand), a prefix is booted with wineboot.
#
# Where the 32-bit runtimes cannot run, their commands print why and exit 77,
# which ctest reports as a skip.
#
# PREFIX must be absent, an empty folder, or a prefix this script made,
# which it marks as its own when it makes it; anything else (the user's
# ~/.wine, say) is refused before anything is started, stopped or removed.
set -eu

usage() {
  echo "usage: wine.sh start|run|stop win64|wow64|win32 PREFIX [PROGRAM ARG...]" >&2
  echo "       wine.sh own win64|wow64|win32 PROGRAM [ARG...]" >&2
  echo "       wine.sh template|clean win64|wow64|win32" >&2
  exit 2
}
[ $# -ge 2 ] || usage
command=$1
runtime=$2
given= # PREFIX, as given
case $command in
  start | run | stop)
    [ $# -ge 3 ] || usage
    prefix=$3
    given=$3
    shift 3
    ;;
  own)
    [ $# -ge 3 ] || usage
    prefix= # made below
    shift 2
    ;;
  template | clean)
    if [ -z "${RVK_WINE_TEMPLATES:-}" ]; then
      echo "wine.sh: $command needs RVK_WINE_TEMPLATES, the folder for the" \
        "templates" >&2
      exit 2
    fi
    prefix=$RVK_WINE_TEMPLATES/$runtime
    shift 2
    ;;
  *)
    echo "wine.sh: unknown command $command" >&2
    exit 2
    ;;
esac

marker=.remove-vendor-key-throw-away-prefix
# is_ours FOLDER: FOLDER is absent, empty, or a prefix this script made.
is_ours() {
  [ ! -e "$1" ] || [ -f "$1/$marker" ] ||
    [ -z "$(ls -A "$1" 2>/dev/null || echo not-a-folder)" ]
}
if [ -n "$prefix" ] && ! is_ours "$prefix"; then
  echo "wine.sh: refused: $prefix is not a throw-away prefix of these" \
    "tests (it is not empty and has no $marker); nothing was touched" >&2
  exit 1
fi

wine64=${WINE64_LOADER:-/usr/lib/wine/wine64}
wine32=${WINE32_LOADER:-/usr/lib/wine/wine}
case $runtime in
  win64) arch=win64 boot=$wine64 loader=$wine64 ;;
  wow64) arch=win64 boot=$wine64 loader=$wine32 ;;
  win32) arch=win32 boot=$wine32 loader=$wine32 ;;
  *)
    echo "wine.sh: unknown runtime $runtime" >&2
    exit 2
    ;;
esac
server=$(dirname "$wine64")/wineserver

# Every registry call is a round trip to the prefix's server. On the virtual
# machines here, waking a process on another core costs several times the
# call itself, and varies widely; so a prefix's processes, its server
# included, share one CPU: the one it got when it was made (noted in it),
# else the next in turn among the prefixes made from the templates, so that
# tests that run at once spread over the CPUs (by the prefix's name, without
# templates). That makes the tests several times faster and the benchmark
# steady.
if [ -z "${RVK_WINE_PINNED:-}" ] && command -v taskset >/dev/null; then
  cpus=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status |
    tr ',' '\n' | while IFS=- read -r first last; do
      seq "$first" "${last:-$first}"
    done)
  count=$(echo "$cpus" | wc -l)
  if [ -n "$prefix" ] && [ -f "$prefix/.cpu" ]; then
    turn=$(cat "$prefix/.cpu")
  elif [ -d "${RVK_WINE_TEMPLATES:-}" ] && command -v flock >/dev/null; then
    # shellcheck disable=SC2016 # expanded by that sh
    turn=$(flock "$RVK_WINE_TEMPLATES" sh -c \
      'n=$(cat "$1" 2>/dev/null || echo 0); echo $((n + 1)) >"$1"; echo "$n"' \
      sh "$RVK_WINE_TEMPLATES/.turn")
  else
    turn=$(printf '%s %s' "$runtime" "$prefix" | cksum | cut -d ' ' -f 1)
  fi
  cpu=$(echo "$cpus" | sed -n "$((turn % count + 1))p")
  if taskset -c "$cpu" true 2>/dev/null; then
    # Once more, on that CPU.
    RVK_WINE_PINNED=$cpu exec taskset -c "$cpu" "$0" "$command" "$runtime" \
      ${given:+"$given"} "$@"
  fi
fi

if [ "$command" != stop ] && [ "$command" != clean ] && [ "$loader" = "$wine32" ] &&
  ! "$wine32" --version >/dev/null 2>&1; then
  if "$(dirname "$0")/../../scripts/kernel-runs-32bit"; then
    why="32-bit Wine ($wine32) is not installed; scripts/install-deps installs it"
  else
    why="this kernel does not run 32-bit programs, so 32-bit Wine cannot run here"
  fi
  echo "skipped: the $runtime runtime: $why"
  exit 77
fi

export WINEARCH="$arch"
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
if [ -n "${RVK_WINE_TEMPLATES:-}" ]; then
  template=$RVK_WINE_TEMPLATES/$runtime
  copies=$RVK_WINE_TEMPLATES/$runtime.copies
fi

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

# Removes the prefix, if it is one this script made: an empty folder it
# was given is left where it is.
remove_prefix() {
  if [ -f "$prefix/$marker" ]; then
    if [ -n "$copies" ] && [ -d "$copies" ]; then rm -f "$(copy_note)"; fi
    rm -rf "$prefix"
  fi
}

# Stops and removes every prefix copied from the template, and the notes.
clean_copies() {
  [ -d "$copies" ] || return 0
  for note in "$copies"/*; do
    [ -f "$note" ] || continue
    copy=$(cat "$note")
    if [ -f "$copy/$marker" ]; then
      stop_server "$copy"
      rm -rf "$copy"
    fi
    rm -f "$note"
  done
  rmdir "$copies"
}

create() {
  if [ -f "$prefix/.created" ]; then return; fi
  mkdir -p "$prefix"
  touch "$prefix/$marker"
  # A server is found by its folder's inode, which a new folder may reuse
  # from an old prefix whose server still runs (a run that was cut short):
  # stop it, or the new prefix would be built against the old one.
  stop_server
  if [ "$command" != template ] && [ -f "$template/.created" ]; then
    # Noted before anything runs in it, so that `clean` finds it whenever
    # this is cut short. The template's server is down: its files are whole.
    mkdir -p "$copies"
    (cd "$prefix" && pwd -P) >"$(copy_note)"
    cp -a "$template/." "$prefix/"
    case ${RVK_WINE_PINNED:-} in
      "" | *[!0-9]*) ;;
      *) echo "$RVK_WINE_PINNED" >"$prefix/.cpu" ;;
    esac
    return
  fi
  # wineboot may exit non-zero for a part of Wine that is not installed;
  # what counts is that the registry is written.
  "$boot" wineboot -i >/dev/null 2>&1 || true
  "$server" -w
  if [ ! -f "$prefix/user.reg" ]; then
    echo "wine.sh: wineboot did not create $prefix" >&2
    exit 1
  fi
  touch "$prefix/.created"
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

case $command in
  run)
    export WINEPREFIX="$prefix"
    create
    exec "$loader" "$@"
    ;;
  start)
    export WINEPREFIX="$prefix"
    start
    ;;
  stop)
    export WINEPREFIX="$prefix"
    stop_server
    remove_prefix
    ;;
  own)
    say_stopped() {
      echo "wine.sh: got $1: stopping every process in $prefix and" \
        "removing it" >&2
    }
    prefix=$(mktemp -d "${TMPDIR:-/tmp}/rvk-wine-$runtime.XXXXXX")
    touch "$prefix/$marker"
    export WINEPREFIX="$prefix"
    # However this ends, short of SIGKILL (for which `clean` is there),
    # every process in the prefix is stopped and the prefix removed.
    trap 'trap - EXIT; stop_server; remove_prefix' EXIT
    for signal in HUP INT TERM; do
      # shellcheck disable=SC2064 # the signal's name, now
      trap "say_stopped SIG$signal; exit 1" "$signal"
    done
    start
    # In the background, so that a signal is handled at once, with the
    # standard input kept (a background job would get /dev/null).
    exec 3<&0
    if [ -n "${RVK_WINE_LIMIT:-}" ]; then
      timeout -k 10 "$RVK_WINE_LIMIT" "$loader" "$@" <&3 3<&- &
    else
      "$loader" "$@" <&3 3<&- &
    fi
    status=0
    wait $! || status=$?
    if [ -n "${RVK_WINE_LIMIT:-}" ] && [ "$status" -eq 124 ]; then
      echo "wine.sh: $1 was still running after RVK_WINE_LIMIT=$RVK_WINE_LIMIT" \
        "seconds: stopped it, with every process in its prefix" >&2
    fi
    exit "$status"
    ;;
  template)
    clean_copies
    export WINEPREFIX="$prefix"
    stop_server
    remove_prefix
    create
    ;;
  clean)
    clean_copies
    export WINEPREFIX="$prefix"
    stop_server
    remove_prefix
    rm -f "$RVK_WINE_TEMPLATES/.turn"
    rmdir "$RVK_WINE_TEMPLATES" 2>/dev/null || true
    ;;
esac
