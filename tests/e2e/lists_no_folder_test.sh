#!/usr/bin/env bash
# The program reads no file and lists no folder, whatever its arguments: a
# runtime that expands wildcards would list the current folder for "*".
# Runs each program under Wine with the file channel traced, from a folder
# holding one file, with "*" among its arguments; the file's name in the
# trace shows a listing. Wine's own `cmd /c dir` must show it, or the trace
# could not show one at all.
#
#   lists_no_folder_test.sh CASE RUNTIME EXE...  (see tests/tools/lib/cases.sh)
#
# RUNTIME as for tools/wine.sh, in the run's prefix (cases.sh's run_prefix).
set -uo pipefail
# shellcheck source=tests/tools/lib/cases.sh
source "$(dirname "$0")/../tools/lib/cases.sh"

canary=listed-only-by-a-folder-listing.txt

# lists PROGRAM ARG...: whether PROGRAM, run from that folder, listed it.
lists() {
  local status=0
  (cd "$tmp/here" && RVK_WINEDEBUG=trace+file "$wine" run \
    "$runtime" "$prefix" "$@") >"$tmp/trace" 2>&1 </dev/null || status=$?
  if ((status != 0)); then
    echo "FAILED: $* exited with $status:"
    tail -n 20 "$tmp/trace" | cut -c 1-300
    exit 1
  fi
  grep -aq "$canary" "$tmp/trace"
}

lists_no_folder_for_wildcards() {
  run_prefix "$1"
  shift
  mkdir "$tmp/here"
  touch "$tmp/here/$canary"
  if ! lists cmd /c dir /b; then
    echo "FAILED: the trace of cmd /c dir does not show the listing of the" \
      "folder; it cannot show whether a program lists one"
    exit 1
  fi
  local exe
  for exe in "$@"; do
    exe=$(realpath "$exe")
    if lists "$exe" '*' '*.*' '..\*'; then
      echo "FAILED: $(basename "$exe") listed the current folder for its" \
        "arguments (a wildcard expanded by the runtime: _dowildcard?):"
      grep -a -m 5 "$canary" "$tmp/trace" | cut -c 1-300
      exit 1
    fi
    echo "ok: $(basename "$exe") listed no folder"
  done
}

cases=(lists_no_folder_for_wildcards)
run_case "$@"
