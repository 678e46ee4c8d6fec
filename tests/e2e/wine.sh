#!/bin/sh
# Runs Windows test programs under wine64 in a throw-away prefix of their own,
# never the user's.
#
#   wine.sh run PREFIX PROGRAM [ARG...]   run PROGRAM, creating PREFIX if needed
#   wine.sh start PREFIX                  create PREFIX afresh, keep its server up
#   wine.sh stop PREFIX                   stop its server and remove PREFIX
set -eu

command=$1
prefix=$2
shift 2

loader=${WINE64_LOADER:-/usr/lib/wine/wine64}
server=$(dirname "$loader")/wineserver

export WINEPREFIX="$prefix"
export WINEDEBUG=-all
# No Mono or Gecko to install, and no display to open.
export WINEDLLOVERRIDES="mscoree,mshtml="
export LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY

create() {
  if [ ! -f "$prefix/.created" ]; then
    mkdir -p "$prefix"
    # wineboot complains that a 64-bit-only Wine has no 32-bit part, and
    # exits non-zero for it; what counts is that the registry is written.
    "$loader" wineboot -i >/dev/null 2>&1 || true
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
    "$server" -k 2>/dev/null || true
    rm -rf "$prefix"
    create
    # Kept up until stop, so that each test starts quickly; detached from
    # our output, which ctest waits on.
    "$server" -p </dev/null >/dev/null 2>&1
    # The first program started in the prefix also starts Wine's own
    # services, which live as long as the server: start them here, with no
    # hold on anyone's output.
    "$loader" wineboot </dev/null >/dev/null 2>&1 || true
    ;;
  stop)
    "$server" -k 2>/dev/null || true
    "$server" -w 2>/dev/null || true
    rm -rf "$prefix"
    ;;
  *)
    echo "usage: wine.sh run|start|stop PREFIX [PROGRAM ARG...]" >&2
    exit 2
    ;;
esac
