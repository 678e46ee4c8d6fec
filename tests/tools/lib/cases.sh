# shellcheck shell=bash
# The cases of a test script, each a ctest test of its own (registered by
# rvk_script_cases in tests/CMakeLists.txt):
#
#   SCRIPT --list          prints the names of its cases, one a line
#   SCRIPT CASE [ARG...]   runs one case: exit code 0 when it passes, 77
#                          when it cannot run here (its last line says
#                          why), anything else when it fails
#
# A script sources this file, defines each case as a function, names them
# in the array `cases`, and ends with `run_case "$@"`. A case stops at the
# first command that fails, saying which.
#
# A case starts in the repository's root, $root, with a folder of its own,
# $tmp, which is removed when it ends; a script may define case_cleanup to
# stop first what a case started there. The Wine prefixes a case starts with
# wine_prefix are stopped and removed then too, and a case that leaves a
# Wine process running in a prefix below $tmp fails, naming it: left
# running, it would hold ctest's output open until ctest's time limit.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
cd "$root"
# The time limits, for a case that waits for something (limit_step...).
# shellcheck source=tools/lib/limits.sh
source "$root/tools/lib/limits.sh"
# Every path a case writes is below its folder: without one (TMPDIR gone,
# a full disk) it would write below / instead, so it does not start.
tmp=$(mktemp -d) || {
  echo "FAILED: cannot make the case's folder in ${TMPDIR:-/tmp}"
  exit 1
}
# shellcheck disable=SC2034 # for the cases
wine=$root/tools/wine.sh
case_cleanup() { :; }
wine_prefixes=() # RUNTIME:PREFIX, for each prefix wine_prefix started
case_exit() {
  local status=$? started left
  trap - ERR
  set +e
  case_cleanup
  for started in "${wine_prefixes[@]}"; do
    "$wine" stop "${started%%:*}" "${started#*:}" >/dev/null 2>&1
  done
  left=$(wine_left_in "$tmp")
  if [[ -n $left ]]; then
    echo "FAILED: the case left these running in its prefixes: $left"
    stop_wine_in "$tmp"
    status=1
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap case_exit EXIT
# Stopped by a signal, a case cleans up all the same (SIGKILL aside).
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# shellcheck disable=SC2154 # `cases` is the script's
run_case() {
  if [[ ${1:-} == --list ]]; then
    printf '%s\n' "${cases[@]}"
    exit 0
  fi
  # Not `local`: a case would see it, bash's locals being dynamic.
  run_case_name=${1:-}
  if [[ -z $run_case_name || " ${cases[*]} " != *" $run_case_name "* ]]; then
    echo "usage: $0 --list | CASE [ARG...]; the cases: ${cases[*]}" >&2
    exit 2
  fi
  shift
  set -eE
  # To the case's own stderr, kept aside: a command that fails inside a
  # function whose output is thrown away must still be named.
  exec {run_case_stderr}>&2
  trap 'echo "failed at line $LINENO: $BASH_COMMAND" >&"$run_case_stderr"' ERR
  "$run_case_name" "$@"
}

# fail WHY: ends the case as failed, saying why.
fail() {
  echo "FAILED: $*"
  exit 1
}

# expect STATUS PATTERN COMMAND...: runs COMMAND, with its output in
# $tmp/out and shown, which must exit with STATUS and print a line matching
# PATTERN (an ERE; empty for any output), or, for CMake's messages, which it
# wraps, text that matches once the lines are joined.
expect() {
  local want=$1 pattern=$2 status=0
  shift 2
  "$@" >"$tmp/out" 2>&1 </dev/null || status=$?
  show "$tmp/out"
  ((status == want)) || fail "$*: exit code $status, expected $want"
  if [[ -n $pattern ]] && ! grep -Eq "$pattern" "$tmp/out" &&
    ! tr -s '\n ' '  ' <"$tmp/out" | grep -Eq "$pattern"; then
    fail "$*: no line matches /$pattern/"
  fi
}

# fails COMMAND...: succeeds when COMMAND fails.
fails() {
  if "$@"; then
    echo "FAILED: succeeded, but should have failed: $*"
    return 1
  fi
}

# show FILE: FILE, each line set off with "  > ", so that what a tested
# command printed (a ctest run's own lines, say) is not taken for ours.
show() { sed 's/^/  > /' "$1"; }

# has FILE TEXT: FILE holds TEXT.
has() {
  grep -qF -- "$2" "$1" || {
    echo "FAILED: $1 lacks \"$2\":"
    show "$1"
    return 1
  }
}

# tree_files: the files of the tree, relative to its root (the folder
# cases run in), one a line: in a Git checkout, those tracked or not
# ignored that are there; elsewhere, those on disk but for the build
# folders.
tree_files() {
  local file
  if git rev-parse --git-dir >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard | sort -u |
      while IFS= read -r file; do [[ ! -f $file ]] || echo "$file"; done
  else
    find . -path ./build -prune -o -path ./.git -prune -o -type f -print |
      sed 's|^\./||'
  fi
}

# skip WHY: ends the case as skipped, saying why; with RVK_FAIL_ON_SKIP set
# (a release's tests), as failed.
skip() {
  if [[ -n ${RVK_FAIL_ON_SKIP:-} ]]; then
    echo "FAILED: $* (RVK_FAIL_ON_SKIP is set: every test must run)"
    exit 1
  fi
  echo "skipped: $*"
  exit 77
}

# kernel_runs_32bit: whether this kernel runs 32-bit x86 programs, found
# the tests' own way (a program assembled here that exits with 42 through
# the 32-bit system call), to check tools/wine.sh's answer against.
kernel_runs_32bit() {
  local status=0
  # shellcheck disable=SC2016 # assembler, not shell
  printf '.globl _start\n_start:\n  mov $42, %%ebx\n  mov $1, %%eax\n  int $0x80\n' \
    >"$tmp/exit42.s"
  as --32 -o "$tmp/exit42.o" "$tmp/exit42.s"
  ld -m elf_i386 -o "$tmp/exit42" "$tmp/exit42.o"
  "$tmp/exit42" 2>/dev/null || status=$?
  ((status == 42))
}

# wine_prefix RUNTIME PREFIX: starts a throw-away Wine prefix of the case's
# own (tools/wine.sh start), which is stopped and removed when the case
# ends: for a case that changes what other tests would find in the run's
# prefix (run_prefix), or must have a prefix at a path of its own. Where
# RUNTIME cannot run here, ends the case as wine.sh says (skipped, or
# failed under RVK_FAIL_ON_SKIP).
wine_prefix() {
  local status=0
  wine_prefixes+=("$1:$2")
  "$wine" start "$1" "$2" >"$tmp/wine-start.log" 2>&1 </dev/null || status=$?
  if ((status != 0)); then
    cat "$tmp/wine-start.log"
    exit "$status"
  fi
}

# run_prefix RUNTIME: sets $runtime, and $prefix to the run's started prefix
# of RUNTIME that ctest gave the case (wine.sh prefix): the run's tests
# share a few, each used by one test at a time. Programs run there with
# `"$wine" run "$runtime" "$prefix" ...`, which first stops whatever an
# earlier test left running. A case that uses it puts back what it
# changed. Run by hand, outside a run, the case gets a prefix of its own.
# Where RUNTIME cannot run here, ends the case as wine.sh says.
run_prefix() {
  runtime=$1
  if [[ -z ${RVK_WINE_RUN:-} ]]; then
    prefix=$tmp/prefix
    wine_prefix "$runtime" "$prefix"
    return
  fi
  local why
  why=$("$wine" can-run "$runtime") || skip "$why"
  prefix=$("$wine" prefix "$runtime")
}

# wine_left_in FOLDER: "PID NAME" of each Wine process whose prefix is
# below FOLDER, on one line.
wine_left_in() { "$wine" running "$1" | paste -sd ' '; }

# stop_wine_in FOLDER: stops every Wine prefix below FOLDER that runs:
# through wine.sh where it made the prefix (which also removes the folder
# of its server, outside FOLDER), else by killing its processes; and waits
# until each has gone.
stop_wine_in() {
  local left pid folder mark pids
  "$wine" running "$1" | while read -r pid _; do
    { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | sed -n 's/^WINEPREFIX=//p' || true
  done | sort -u | while read -r folder; do
    mark=$(cat "$folder/.remove-vendor-key-throw-away-prefix" 2>/dev/null) || continue
    "$wine" stop "${mark%% *}" "$folder" >/dev/null 2>&1
  done
  while left=$(wine_left_in "$1") && [[ -n $left ]]; do
    read -ra pids <<<"$(tr ' ' '\n' <<<"$left" | sed -n '1~2p' | paste -sd ' ')"
    kill -KILL "${pids[@]}" 2>/dev/null
    sleep 0.1
  done
}
