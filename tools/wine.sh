#!/usr/bin/env bash
# Wine for this project's scripts and tests: the one place that says whether
# a Wine runtime can run here, where Wine's loaders are, and how a throw-away
# prefix lives (made, started, used, stopped, removed). It never touches a
# prefix it did not make, but for `exec`, which runs a program in the prefix
# WINEPREFIX names, as Wine itself would.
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
#   wine.sh loader RUNTIME        the path of RUNTIME's loader, which runs
#                                 its programs
#   wine.sh start RUNTIME PREFIX  makes PREFIX afresh and starts its server
#                                 and Wine's services, which run until stop
#   wine.sh run RUNTIME PREFIX PROGRAM [ARG...]
#                                 runs PROGRAM in PREFIX (started first if
#                                 it is not), and exits with its exit code
#   wine.sh stop RUNTIME PREFIX   stops every process in PREFIX, waits until
#                                 each has gone, and removes PREFIX
#   wine.sh in RUNTIME PROGRAM [ARG...]
#                                 runs PROGRAM, as `run` does, in the run's
#                                 prefix of RUNTIME that ctest gave the
#                                 test (see RVK_WINE_RUN)
#   wine.sh prefix RUNTIME        prints that prefix's path
#   wine.sh template RUNTIME      boots the run's template of RUNTIME, unless
#                                 it is already there (a run's first step)
#   wine.sh clean RUNTIME         stops and removes every prefix of RUNTIME
#                                 made for the run, and the run's template
#   wine.sh running FOLDER        prints "PID NAME" for each Wine process
#                                 of a prefix at or below FOLDER
#   wine.sh exec RUNTIME PROGRAM [ARG...]
#                                 runs PROGRAM (or, named `wineserver`,
#                                 Wine's server) in the prefix that
#                                 WINEPREFIX names (an absolute path), as
#                                 Wine itself would: the user's own, say
#
# Booting a prefix takes 10-30 s, minutes under load. Where RVK_WINE_RUN
# names a folder (a test run's: ctest sets it), one prefix per runtime is
# booted there once, RUNTIME.template, under a lock, and every prefix
# started after it is a copy of it, made in a moment; `clean` ends them
# all, also those of a test that was killed before it could. A test run
# starts a small pool of prefixes per runtime, RVK_WINE_RUN/RUNTIME.N, as a
# fixture, and each of its tests runs its programs in the one ctest gives
# it (a resource group, wine_RUNTIME: ctest names its id in
# CTEST_RESOURCE_GROUP_0_WINE_RUNTIME), the only test there while it runs.
# Without RVK_WINE_RUN (a script run by hand) each prefix is booted.
#
# A prefix's processes are those whose WINEPREFIX is its path. Each prefix
# has a folder of its own for its server's (TMPDIR for every Wine process
# in it: a new /tmp/rvk-wine.XXXXXX, noted in the prefix, as the server's
# socket needs a local file system, which a build folder may not be), so
# that no two prefixes can ever share a server: Wine tells servers apart by
# their prefix folder's inode, which the system gives again at once to a
# new folder. For the same reason a prefix is removed only once every one
# of its processes has gone; its server's folder goes with it.
#
# `run` and `start` stop first, saying so, whatever a program run before
# left running in the prefix (a test that was killed, say), beyond the
# server and services `start` started. After PROGRAM ends, `run` waits for
# whatever it started to end too; what is still running after limit_step
# (tools/lib/limits.sh) is stopped and named, and `run` fails: left
# running, it would hold the caller's output open. Programs run through
# lib/keep-exit-code.cpp, built into each prefix, so that a program's exit
# code survives Wine's killing its process as it exits.
#
# Where RUNTIME cannot run, start, run, exec and clean's prefixes aside,
# the commands print "skipped: " and why, and exit 77, which ctest reports
# as a skip; with RVK_FAIL_ON_SKIP set (a release's tests), they print
# "FAILED: " and why, and exit 1.
#
# PREFIX must be absent, an empty folder, or a prefix this script made,
# which it marks as its own when it makes it; anything else (the user's
# ~/.wine, say) is refused before anything is started, stopped or removed.
# WINE64_LOADER and WINE32_LOADER, for tests, name other loaders.
#
# Exit codes: 2 for a wrong command line; otherwise the program's, or 0, or
# 1 when something failed, saying what.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tools/lib/limits.sh
source "$here/lib/limits.sh"

# Wine's loaders and server, as Debian installs them; every process of a
# prefix runs a program from that folder.
wine_dir=/usr/lib/wine
wine64=${WINE64_LOADER:-$wine_dir/wine64}
wine32=${WINE32_LOADER:-$wine_dir/wine}
server=$wine_dir/wineserver

usage() {
  echo "usage: wine.sh can-run|probe|prefix|template|clean|loader RUNTIME" >&2
  echo "       wine.sh start|stop RUNTIME PREFIX" >&2
  echo "       wine.sh run RUNTIME PREFIX PROGRAM [ARG...]" >&2
  echo "       wine.sh in|exec RUNTIME PROGRAM [ARG...]" >&2
  echo "       wine.sh running FOLDER" >&2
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
    # A loader that fails, or answers with anything but Wine's version, does
    # not start: either alone is enough.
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

# is_wine FILE: FILE is one of Wine's programs (its loaders and server).
wine_programs=("$wine_dir"/* "$wine64" "$wine32")
is_wine() {
  local program
  for program in "${wine_programs[@]}"; do
    if [[ $1 -ef $program ]]; then return 0; fi
  done
  return 1
}

# environs_matching PATTERN: the environment file of each process that
# holds a variable matching PATTERN (a grep -z expression for the whole
# variable). A process whose first thread has ended while others go on
# (some of Wine's services do) shows its environment, and its program,
# only through those others: read there, found in the same pass by its
# stat file (state Z, and a 2nd thread: field 20, the number of threads).
environs_matching() {
  local files file zombies=()
  local going_on='^[0-9][0-9]* (.*) Z '
  going_on+='\([-0-9][0-9]* \)\{16\}\([2-9]\|[1-9][0-9][0-9]*\) '
  # grep exits 2 for a process that ended while it read.
  mapfile -t files < <(grep -lsz -e "^$1\$" -e "$going_on" \
    /proc/[0-9]*/environ /proc/[0-9]*/stat || true)
  for file in "${files[@]}"; do
    if [[ $file == */stat ]]; then
      zombies+=("${file%/stat}"/task/[0-9]*/environ)
    else
      echo "$file"
    fi
  done
  if ((${#zombies[@]})); then grep -lsz -- "^$1\$" "${zombies[@]}" || true; fi
}

# processes_below PATTERN: "PID NAME" for each Wine process whose
# WINEPREFIX matches PATTERN, a grep -z expression for the whole variable.
# Cheap, as it runs often: no program but grep.
processes_below() {
  local files file pid name seen=" "
  mapfile -t files < <(environs_matching "WINEPREFIX=$1")
  for file in "${files[@]}"; do
    pid=${file#/proc/}
    pid=${pid%%/*}
    [[ $seen != *" $pid "* ]] || continue
    seen+="$pid "
    # The caller's own shells may have WINEPREFIX set too.
    is_wine "${file%/environ}/exe" || continue
    read -r name 2>/dev/null <"/proc/$pid/comm" || continue
    echo "$pid $name"
  done
}

# pattern_of FOLDER: a grep expression for FOLDER as it is.
pattern_of() {
  # shellcheck disable=SC2001 # a set of characters, each escaped
  sed 's/[][\.*^$]/\\&/g' <<<"$1"
}

(($# >= 1)) || usage
command=$1
shift
case $command in
  version)
    (($# == 0)) || usage
    exec "$wine64" --version
    ;;
  running)
    (($# == 1)) || usage
    folder=$(realpath -m -- "$1")
    processes_below "$(pattern_of "$folder")\(/.*\)\{0,1\}"
    exit 0
    ;;
  can-run | probe | clean | prefix | template | loader) (($# == 1)) || usage ;;
  start | stop) (($# == 2)) || usage ;;
  run) (($# >= 3)) || usage ;;
  exec | in) (($# >= 2)) || usage ;;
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

if [[ $command == loader ]]; then
  echo "$loader"
  exit 0
fi

if [[ $command == can-run || $command == probe ]]; then
  status=0
  why_not "$runtime" || status=$?
  if ((status != 0)); then
    echo "the $runtime runtime cannot run here: $why"
    exit "$status"
  fi
  [[ $command == probe ]] || exit 0
fi

# The run's folder, and the template of this runtime in it.
run_folder=
template=
if [[ -n ${RVK_WINE_RUN:-} ]]; then
  run_folder=$(realpath -m -- "$RVK_WINE_RUN")
  template=$run_folder/$runtime.template
fi

case $command in
  in | prefix | template | clean)
    if [[ -z $run_folder ]]; then
      echo "wine.sh: $command needs RVK_WINE_RUN, the run's folder" >&2
      exit 2
    fi
    ;;
esac

prefix=
case $command in
  start | run | stop)
    prefix=$(realpath -m -- "$1")
    shift
    ;;
  in | prefix)
    # The id ctest gave the test, "id:N,slots:1"; 0 outside ctest.
    given=CTEST_RESOURCE_GROUP_0_WINE_${runtime^^}
    given=${!given:-id:0}
    given=${given#id:}
    prefix=$run_folder/$runtime.${given%%,*}
    ;;
esac

marker=.remove-vendor-key-throw-away-prefix
# is_ours FOLDER: FOLDER is absent, empty, or a prefix this script made.
is_ours() {
  [[ ! -e $1 ]] || [[ -f $1/$marker ]] ||
    [[ -z $(ls -A "$1" 2>/dev/null || echo not-a-folder) ]]
}
for folder in "$prefix" "$template"; do
  if [[ -n $folder ]] && ! is_ours "$folder"; then
    echo "wine.sh: refused: $folder is not a throw-away prefix of these" \
      "tests (it is not empty and has no $marker); nothing was touched" >&2
    exit 1
  fi
done

# Wine's own messages off, unless RVK_WINEDEBUG asks for a trace; no Mono
# or Gecko to install, and no display to open.
export WINEDEBUG="${RVK_WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml="
export LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY

# server_folder FOLDER: the folder the prefix in FOLDER, one of ours, keeps
# its server's in, made the first time.
server_folder() {
  local noted
  noted=$(cat "$1/.server-folder" 2>/dev/null) || true
  if [[ $noted != /tmp/rvk-wine.* || ! -d $noted ]]; then
    noted=$(mktemp -d /tmp/rvk-wine.XXXXXX)
    echo "$noted" >"$1/.server-folder"
  fi
  echo "$noted"
}

# forget_server_folder FOLDER: removes the server's folder of the prefix in
# FOLDER, once nothing of it runs.
forget_server_folder() {
  local noted
  noted=$(cat "$1/.server-folder" 2>/dev/null) || return 0
  if [[ $noted == /tmp/rvk-wine.* ]]; then rm -rf "$noted"; fi
  rm -f "$1/.server-folder"
}

# in_prefix FOLDER COMMAND...: COMMAND as a Wine process of the prefix in
# FOLDER, one of ours: with its server's folder of its own, whatever the
# caller's TMPDIR, and on the prefix's CPU, if it has one.
in_prefix() {
  local folder=$1 cpu=() tmp
  shift
  mkdir -p "$folder"
  tmp=$(server_folder "$folder")
  if [[ -f $folder/.cpu ]]; then cpu=(taskset -c "$(<"$folder/.cpu")"); fi
  WINEPREFIX=$folder WINEARCH=$arch TMPDIR=$tmp "${cpu[@]}" "$@"
}

# keeper FOLDER: keep-exit-code.exe of the prefix in FOLDER, one of ours,
# built there from lib/keep-exit-code.cpp the first time and again once the
# source is newer, for the runtime's loader (64-bit for win64, 32-bit for
# the others). A copy of a template has the template's.
keeper() {
  local exe=$1/.keep-exit-code.exe triplet=i686-w64-mingw32 compiler
  if [[ ! -f $exe || $here/lib/keep-exit-code.cpp -nt $exe ]]; then
    [[ $runtime != win64 ]] || triplet=x86_64-w64-mingw32
    compiler=$(type -P "$triplet-g++-posix" "$triplet-g++" | head -n 1) ||
      true
    if [[ -z $compiler ]]; then
      echo "wine.sh: $triplet-g++ is not installed; scripts/install-deps" \
        "installs it" >&2
      exit 1
    fi
    "$compiler" -std=c++17 -O2 -s -static -Wall -Wextra -Werror \
      -o "$exe.$$" "$here/lib/keep-exit-code.cpp"
    mv -f "$exe.$$" "$exe"
  fi
  echo "$exe"
}

# kept FOLDER RUNNER... -- PROGRAM [ARG...]: RUNNER (the loader, and what
# runs it) runs PROGRAM in the prefix in FOLDER through its keeper, in the
# background with the standard input kept; sets `status` to PROGRAM's exit
# code, read from the keeper's file where there is one (the process that
# ran it may yet have been killed as it exited: see keep-exit-code.cpp),
# else to RUNNER's.
kept() {
  local folder=$1 runner=() file code exe
  shift
  while [[ $1 != -- ]]; do
    runner+=("$1")
    shift
  done
  shift
  # The keeper starts PROGRAM as Windows does, where an absolute Unix path
  # names nothing: it is the same file on drive Z:, which is / in every
  # prefix Wine makes.
  if [[ $1 == /* ]]; then set -- "Z:$1" "${@:2}"; fi
  exe=$(keeper "$folder")
  file=$(mktemp "$(server_folder "$folder")/exit-code.XXXXXX")
  # A signal (a time limit's, Ctrl-C) that ends this ends the program too:
  # it runs apart from the keeper's process, which alone the signal reaches.
  trap 'on_signal "$folder" 129' HUP
  trap 'on_signal "$folder" 130' INT
  trap 'on_signal "$folder" 143' TERM
  exec 3<&0
  (
    # Not a word from bash about a loader killed: the file tells what
    # became of the program. What the loader itself writes goes on to the
    # caller's standard error.
    exec 4>&2 2>/dev/null
    in_prefix "$folder" "${runner[@]:0:${#runner[@]}-1}" \
      sh -c 'exec "$@" 2>&4 4>&-' sh \
      env RVK_EXIT_CODE_FILE="Z:$file" "${runner[-1]}" "$exe" "$@" <&3 3<&-
  ) &
  status=0
  wait $! || status=$?
  trap - HUP INT TERM
  exec 3<&-
  code=$(tr -d '\r\n' <"$file")
  rm -f "$file"
  if [[ $code =~ ^[0-9]+$ ]]; then
    # As Wine gives a Windows exit code to Unix: its low byte, but 1 where
    # that alone would read as success.
    status=$((code & 255))
    if ((code != 0 && status == 0)); then status=1; fi
  fi
}

# beyond_start FOLDER: "PID NAME" for each process of the prefix in FOLDER
# beyond what it was started with (all but its server, where it was booted
# only).
beyond_start() {
  if [[ -f $1/.baseline ]]; then
    strays "$1"
  else
    processes "$1" | grep -v ' wineserver' || true
  fi
}

# descendants PID: the PID of each process below PID.
descendants() {
  local child
  for child in $(pgrep -P "$1" || true); do
    echo "$child"
    descendants "$child"
  done
}

# on_signal FOLDER CODE: kills what this started (the loader may not have
# started yet: what starts it is no Wine program), then what runs in the
# prefix in FOLDER beyond what it was started with, until none of it is
# left (so that whoever stopped this finds none of it; half a step at
# most, as whoever stopped this may not wait longer: the program may have
# been starting as its keeper was killed), and exits with CODE.
on_signal() {
  local start=$SECONDS left pids
  mapfile -t pids < <(descendants $$)
  if ((${#pids[@]})); then kill -KILL "${pids[@]}" 2>/dev/null || true; fi
  while left=$(beyond_start "$1") && [[ -n $left ]] &&
    ((SECONDS - start < limit_step / 2)); do
    kill_listed "$left"
    sleep 0.1
  done
  exit "$2"
}

# pin FOLDER: gives the prefix in FOLDER a CPU of its own among those this
# process may use, picked by its path, so that prefixes of several runs at
# once spread. Every registry call is a round trip to the prefix's server,
# and on the virtual machines here waking a process on another CPU costs
# more than the call itself: the tests run a third faster on one.
pin() {
  local cpus
  command -v taskset >/dev/null || return 0
  mapfile -t cpus < <(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' \
    /proc/self/status | tr ',' '\n' | while IFS=- read -r first last; do
    seq "$first" "${last:-$first}"
  done)
  ((${#cpus[@]} > 1)) || return 0
  echo "${cpus[$(($(cksum <<<"$1" | cut -d ' ' -f 1) % ${#cpus[@]}))]}" \
    >"$1/.cpu"
}

# processes FOLDER: "PID NAME" for each Wine process of the prefix in
# FOLDER.
processes() { processes_below "$(pattern_of "$1")"; }

# kill_listed LIST: kills at once each process LIST names ("PID NAME"
# lines).
kill_listed() {
  local pids
  mapfile -t pids < <(sed -n 's/^\([0-9][0-9]*\) .*/\1/p' <<<"$1")
  if ((${#pids[@]})); then kill -KILL "${pids[@]}" 2>/dev/null || true; fi
}

# one_line LIST: LIST on one line.
one_line() { paste -sd ' ' <<<"$1"; }

# await_gone FOLDER WHAT: waits until the processes of the prefix in FOLDER
# are gone, however long a crowded machine takes them; those still there
# after limit_step are killed, and past twice that it fails, naming them.
await_gone() {
  local folder=$1 what=$2 left start=$SECONDS killed=false
  while left=$(processes "$folder") && [[ -n $left ]]; do
    if ((SECONDS - start >= 2 * limit_step)); then
      echo "wine.sh: $what: these would not end: $(one_line "$left")" >&2
      exit 1
    fi
    if ! $killed && ((SECONDS - start >= limit_step)); then
      echo "wine.sh: $what: still running after $limit_step s, killed:" \
        "$(one_line "$left")" >&2
      kill_listed "$left"
      killed=true
    fi
    sleep 0.1
  done
}

# stop_prefix FOLDER: stops the server of the prefix in FOLDER, which ends
# every Wine process in it, and waits until every one has gone.
stop_prefix() {
  local folder=$1
  if [[ -n $(processes "$folder") ]]; then
    # The server stops its programs first; should its folder be lost, the
    # programs are stopped one by one.
    in_prefix "$folder" "$server" -k 2>/dev/null ||
      kill_listed "$(processes "$folder")"
    await_gone "$folder" "stopping $folder"
  fi
  # Where Wine keeps every server in the user's runtime folder, as it does
  # wherever that exists, the server's folder goes too.
  local shared device inode
  shared=/run/user/$(id -u)/wine
  if [[ -d $shared && -d $folder ]] &&
    read -r device inode < <(stat -c '%d %i' "$folder"); then
    rm -rf "${shared:?}/$(printf 'server-%x-%x' "$device" "$inode")"
  fi
}

# remove_prefix FOLDER: stops the prefix in FOLDER and removes it, if it is
# one this script made; an empty folder it was given is left where it is.
remove_prefix() {
  stop_prefix "$1"
  if [[ -f $1/$marker ]]; then
    forget_server_folder "$1"
    rm -rf "$1"
  fi
}

# boot FOLDER: boots a prefix in FOLDER with wineboot and waits for its
# server to write the registry.
boot() {
  local folder=$1 status=0
  # wineboot may exit non-zero for a part of Wine that is not installed;
  # what counts is that the registry is written.
  in_prefix "$folder" timeout "$limit_step" "$boot" wineboot -i \
    </dev/null >/dev/null 2>&1 || status=$?
  if ((status == 124)); then
    echo "wine.sh: wineboot did not finish within $limit_step s in" \
      "$folder: stopped" >&2
    remove_prefix "$folder"
    exit 1
  fi
  in_prefix "$folder" timeout "$limit_step" "$server" -w || true
  await_gone "$folder" "booting $folder"
  if [[ ! -f $folder/user.reg ]]; then
    echo "wine.sh: wineboot did not create $folder (exit code $status)" >&2
    exit 1
  fi
}

# mark FOLDER: makes FOLDER, marked as a prefix of this script's, made for
# RUNTIME in the run (if any): what `clean` looks for.
mark() {
  mkdir -p "$1"
  echo "$runtime ${run_folder:--}" >"$1/$marker"
}

# ensure_template: boots RUNTIME's template for the run unless it is
# already whole; one caller at a time.
ensure_template() {
  mkdir -p "$run_folder"
  (
    flock 9
    if [[ ! -f $template/.booted ]]; then
      remove_prefix "$template"
      mark "$template"
      boot "$template"
      keeper "$template" >/dev/null
      forget_server_folder "$template"
      rm -f "$template/wineserver"
      touch "$template/.booted"
    fi
  ) 9>"$run_folder/.lock-$runtime"
}

# The template's folders of Wine's own programs and libraries, most of a
# prefix, which nothing here writes to: a copy links to their files rather
# than copying them.
shared_folders=(drive_c/windows/system32 drive_c/windows/syswow64
  drive_c/windows/winsxs)

# create FOLDER: makes a prefix in FOLDER, a copy of the run's template, or
# booted where there is no run.
create() {
  local folder=$1 excluded=() shared
  mark "$folder"
  if [[ -z $run_folder ]]; then
    boot "$folder"
    return
  fi
  ensure_template
  for shared in "${shared_folders[@]}" .booted "$marker" .server-folder \
    wineserver; do
    excluded+=(--exclude="./$shared")
  done
  (cd "$template" && tar "${excluded[@]}" -cf - .) | (cd "$folder" && tar -xpf -)
  for shared in "${shared_folders[@]}"; do
    # Where the template is on another file system, which links cannot
    # cross (a test folder mounted apart), a copy.
    if [[ -d $template/$shared ]] &&
      ! cp -al "$template/$shared" "$folder/$shared" 2>/dev/null; then
      rm -rf "${folder:?}/$shared"
      cp -a "$template/$shared" "$folder/$shared"
    fi
  done
}

# record_baseline FOLDER: notes what runs in the prefix in FOLDER now, its
# server and Wine's services: what `run` leaves running.
record_baseline() {
  processes "$1" | cut -d ' ' -f 1 >"$1/.baseline"
}

# start_prefix FOLDER: makes the prefix in FOLDER afresh and starts its
# server and Wine's services.
start_prefix() {
  local folder=$1
  remove_prefix "$folder"
  create "$folder"
  pin "$folder"
  # Kept up until stop, so that each program starts quickly; detached from
  # our output, which ctest waits on.
  in_prefix "$folder" "$server" -p </dev/null >/dev/null 2>&1
  # The first program started in the prefix also starts Wine's own
  # services, which live as long as the server: start them here, with no
  # hold on anyone's output.
  in_prefix "$folder" timeout "$limit_step" "$boot" wineboot \
    </dev/null >/dev/null 2>&1 || true
  record_baseline "$folder"
}

# strays FOLDER [PROCESSES]: "PID NAME" for each process of the started
# prefix in FOLDER that it did not start with, among PROCESSES (default:
# the prefix's processes now).
strays() {
  local baseline line listed
  mapfile -t baseline <"$1/.baseline"
  if (($# > 1)); then listed=$2; else listed=$(processes "$1"); fi
  while read -r line; do
    [[ -z $line || " ${baseline[*]} " == *" ${line%% *} "* ]] && continue
    # Wine's RPC service, which Wine starts the first time a program needs
    # it and keeps for the prefix's life, is the prefix's, not a stray.
    if [[ ${line#* } == rpcss.exe ]]; then
      echo "${line%% *}" >>"$1/.baseline"
      continue
    fi
    echo "$line"
  done <<<"$listed"
}

# stop_strays FOLDER WHY [STRAYS]: stops the strays of the prefix in FOLDER
# (STRAYS, if they were just listed), saying WHY they were there; returns 1
# if there were any.
stop_strays() {
  local folder=$1 why=$2 left
  if (($# > 2)); then left=$3; else left=$(strays "$folder"); fi
  [[ -n $left ]] || return 0
  echo "$why, in $folder: $(one_line "$left") (stopped)" >&2
  kill_listed "$left"
  local start=$SECONDS
  while [[ -n $(strays "$folder") ]] && ((SECONDS - start < limit_step)); do
    sleep 0.1
  done
  return 1
}

# run_program PROGRAM [ARG...]: runs PROGRAM in PREFIX, started first if
# it is not, and exits with its exit code; with RVK_WINE_LIMIT=SECONDS, it
# is stopped past that, saying so. Fails if it leaves anything running.
run_program() {
  local running=
  [[ ! -f $prefix/.baseline ]] || running=$(processes "$prefix")
  if [[ $'\n'$running != *" wineserver"* ]]; then
    if [[ -f $prefix/.baseline ]]; then
      echo "wine.sh: the server of $prefix had stopped: started the prefix" \
        "afresh" >&2
    fi
    start_prefix "$prefix"
    running=$(processes "$prefix")
  fi
  stop_strays "$prefix" "wine.sh: found running from an earlier program" \
    "$(strays "$prefix" "$running")" || true
  local status=0 start left
  local limit=()
  if [[ -n ${RVK_WINE_LIMIT:-} ]]; then
    limit=(timeout -k "$limit_step" "$RVK_WINE_LIMIT")
  fi
  # In the background, so that a signal is handled at once, with the
  # standard input kept (a background job would get /dev/null).
  kept "$prefix" "${limit[@]}" "$loader" -- "$@"
  if ((${#limit[@]})) && ((status == 124)); then
    echo "FAILED: wine.sh: $1 was still running after" \
      "RVK_WINE_LIMIT=$RVK_WINE_LIMIT s: stopped it" >&2
    # The limit stopped the keeper; the program, a process apart, and what
    # it started go now.
    stop_strays "$prefix" "wine.sh: stopped with it" || true
  fi
  # What the program started ends when it does, as a rule: a helper that
  # watches it, the console it had. Waited for; what outlives that by
  # limit_step is a fault of the test, and would hold its output open.
  start=$SECONDS
  while left=$(strays "$prefix") && [[ -n $left ]] &&
    ((SECONDS - start < limit_step)); do
    sleep 0.1
  done
  if ! stop_strays "$prefix" "FAILED: $1 left these running for $limit_step s" \
    "$left"; then
    exit 1
  fi
  exit "$status"
}

# probe: boots a fresh prefix, never a copy, and runs a program of Wine's
# own in it that exits with 42: what a container that blocks a system call
# Wine needs fails, where `can-run` passes.
probe() {
  local status first
  # Not local: the trap reads it when the script exits.
  dir=$(mktemp -d "${TMPDIR:-/tmp}/rvk-wine-probe.XXXXXX")
  prefix=$dir/prefix
  run_folder=
  trap 'remove_prefix "$prefix"; rm -rf "$dir"' EXIT
  mark "$prefix"
  boot "$prefix"
  kept "$prefix" timeout "$limit_step" "$loader" -- cmd /c exit 42 \
    </dev/null >"$dir/log" 2>&1
  first=$(head -n 1 "$dir/log" | tr -d '\r')
  case $status in
    42) ;;
    124)
      echo "the $runtime runtime cannot run here: a program in a fresh" \
        "prefix did not finish within $limit_step s"
      exit 1
      ;;
    *)
      echo "the $runtime runtime cannot run here: a program in a fresh" \
        "prefix exited with $status, not 42${first:+: $first}"
      exit 1
      ;;
  esac
}

# prefixes_running: the folder of each prefix some process runs in, once.
prefixes_running() {
  local environ
  environs_matching "WINEPREFIX=.*" | while read -r environ; do
    { tr '\0' '\n' <"$environ"; } 2>/dev/null | sed -n 's/^WINEPREFIX=//p' ||
      true
  done | sort -u
}

# clean: stops every prefix of RUNTIME made for the run, whatever still
# runs in it (a test killed before it could stop its own prefix leaves its
# server and services), removes those and the template, and the run's
# folder where nothing else is left in it. A prefix is known by its marker,
# never by its path alone.
clean() {
  local folder
  prefixes_running | while read -r folder; do
    if [[ $(cat "$folder/$marker" 2>/dev/null) == "$runtime $run_folder" ]]; then
      remove_prefix "$folder"
    fi
  done
  for folder in "$run_folder/$runtime".*; do
    if [[ $(cat "$folder/$marker" 2>/dev/null) == "$runtime $run_folder" ]]; then
      remove_prefix "$folder"
    fi
  done
  rm -f "$run_folder/.lock-$runtime"
  rmdir "$run_folder" 2>/dev/null || true
}

case $command in
  stop | clean | prefix) ;;
  *) unavailable "$runtime" ;;
esac

case $command in
  exec)
    if [[ ${WINEPREFIX:-} != /* ]]; then
      echo "wine.sh: exec needs WINEPREFIX, an absolute path" >&2
      exit 2
    fi
    if [[ $1 == wineserver ]]; then
      shift
      set -- "$server" "$@"
    else
      set -- "$loader" "$@"
    fi
    # A prefix of ours, as every other process of it runs; a user's, as Wine
    # runs it for them.
    if [[ -f $WINEPREFIX/$marker && $1 == "$loader" ]]; then
      shift
      kept "$WINEPREFIX" "$loader" -- "$@"
      exit "$status"
    fi
    if [[ -f $WINEPREFIX/$marker ]]; then
      TMPDIR=$(server_folder "$WINEPREFIX")
      export TMPDIR WINEARCH=$arch
    fi
    exec "$@"
    ;;
  start) start_prefix "$prefix" ;;
  run | in) run_program "$@" ;;
  prefix) echo "$prefix" ;;
  template) ensure_template ;;
  stop) remove_prefix "$prefix" ;;
  clean) clean ;;
  probe)
    probe
    echo "the $runtime runtime runs a program in a fresh prefix"
    ;;
esac
