#!/bin/sh
# Runs Windows programs under Wine in a throw-away prefix of their own, never
# the user's, on one of three runtimes:
#   win64  64-bit programs in a 64-bit prefix (wine64)
#   wow64  32-bit programs in a 64-bit prefix: WoW64, as on 64-bit Windows
#   win32  32-bit programs in a 32-bit prefix (WINEARCH=win32)
#
#   wine.sh start RUNTIME PREFIX                create PREFIX afresh, keep its
#                                               server up
#   wine.sh run RUNTIME PREFIX PROGRAM [ARG...] run PROGRAM, creating PREFIX
#                                               if needed
#   wine.sh stop RUNTIME PREFIX                 stop its server, remove PREFIX
#
# Where the 32-bit runtimes cannot run, their commands print why and exit 77,
# which ctest reports as a skip.
#
# PREFIX must be absent, an empty folder, or a prefix this script made,
# which it marks as its own when it makes it; anything else (the user's
# ~/.wine, say) is refused before anything is started, stopped or removed.
set -eu

if [ $# -lt 3 ]; then
  echo "usage: wine.sh start|run|stop win64|wow64|win32 PREFIX [PROGRAM ARG...]" >&2
  exit 2
fi
command=$1
runtime=$2
prefix=$3
shift 3

marker=.remove-vendor-key-throw-away-prefix
if [ -e "$prefix" ] && [ ! -f "$prefix/$marker" ] &&
  [ -n "$(ls -A "$prefix" 2>/dev/null || echo not-a-folder)" ]; then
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
# call itself, and varies widely; so each runtime's processes, its server
# included, share one CPU of their own where there are enough. That makes
# the tests several times faster and the benchmark steady.
if [ -z "${RVK_WINE_PINNED:-}" ] && command -v taskset >/dev/null; then
  cpus=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status |
    tr ',' '\n' | while IFS=- read -r first last; do
      seq "$first" "${last:-$first}"
    done)
  count=$(echo "$cpus" | wc -l)
  case $runtime in
    win64) slot=1 ;;
    wow64) slot=2 ;;
    *) slot=3 ;;
  esac
  cpu=$(echo "$cpus" | sed -n "$(((count - slot % count) % count + 1))p")
  if taskset -c "$cpu" true 2>/dev/null; then
    RVK_WINE_PINNED=$cpu exec taskset -c "$cpu" "$0" "$command" "$runtime" \
      "$prefix" "$@"
  fi
fi

if [ "$loader" = "$wine32" ] && ! "$wine32" --version >/dev/null 2>&1; then
  if "$(dirname "$0")/../../scripts/kernel-runs-32bit"; then
    why="32-bit Wine ($wine32) is not installed; scripts/install-deps installs it"
  else
    why="this kernel does not run 32-bit programs, so 32-bit Wine cannot run here"
  fi
  echo "skipped: the $runtime runtime: $why"
  exit 77
fi

export WINEPREFIX="$prefix"
export WINEARCH="$arch"
# Wine's own messages off, unless RVK_WINEDEBUG asks for a trace.
export WINEDEBUG="${RVK_WINEDEBUG:--all}"
# No Mono or Gecko to install, and no display to open.
export WINEDLLOVERRIDES="mscoree,mshtml="
export LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY

# Stops the server of the prefix's folder, and waits until it has gone.
stop_server() {
  "$server" -k 2>/dev/null || true
  "$server" -w 2>/dev/null || true
}

# Removes the prefix, if it is one this script made: an empty folder it
# was given is left where it is.
remove_prefix() {
  if [ -f "$prefix/$marker" ]; then rm -rf "$prefix"; fi
}

create() {
  if [ ! -f "$prefix/.created" ]; then
    mkdir -p "$prefix"
    touch "$prefix/$marker"
    # A server is found by its folder's inode, which a new folder may reuse
    # from an old prefix whose server still runs (a run that was cut short):
    # stop it, or the new prefix would be built against the old one.
    stop_server
    # wineboot may exit non-zero for a part of Wine that is not installed;
    # what counts is that the registry is written.
    "$boot" wineboot -i >/dev/null 2>&1 || true
    "$server" -w
    if [ ! -f "$prefix/user.reg" ]; then
      echo "wine.sh: wineboot did not create $prefix" >&2
      exit 1
    fi
    touch "$prefix/.created"
  fi
}

case $command in
  run)
    create
    exec "$loader" "$@"
    ;;
  start)
    stop_server
    remove_prefix
    create
    # Kept up until stop, so that each test starts quickly; detached from
    # our output, which ctest waits on.
    "$server" -p </dev/null >/dev/null 2>&1
    # The first program started in the prefix also starts Wine's own
    # services, which live as long as the server: start them here, with no
    # hold on anyone's output.
    "$boot" wineboot </dev/null >/dev/null 2>&1 || true
    ;;
  stop)
    stop_server
    remove_prefix
    ;;
  *)
    echo "wine.sh: unknown command $command" >&2
    exit 2
    ;;
esac
