#!/usr/bin/env bash
# The program reads no file and lists no folder, whatever its arguments: a
# runtime that expands wildcards would list the current folder for "*".
# Runs each program under Wine with the file channel traced, from a folder
# holding one file, with "*" among its arguments; the file's name in the
# trace shows a listing. Wine's own `cmd /c dir` must show it, or the trace
# could not show one at all.
#
#   lists_no_folder_test.sh RUNTIME EXE...
#
# RUNTIME as for tests/e2e/wine.sh; the prefix is one of its own, stopped
# and removed when it ends. Exits 77 where wine.sh does.
set -euo pipefail
# shellcheck source=tests/lib/own-prefix.sh
source "$(dirname "$0")/../lib/own-prefix.sh"
own_prefix "$1"
shift
mkdir "$dir/here"
canary=listed-only-by-a-folder-listing.txt
touch "$dir/here/$canary"

# lists PROGRAM ARG...: whether PROGRAM, run from that folder, listed it.
lists() {
  local status=0
  (cd "$dir/here" && RVK_WINEDEBUG=trace+file timeout 120 "$wine" run \
    "$runtime" "$prefix" "$@") >"$dir/trace" 2>&1 </dev/null || status=$?
  if ((status == 77)); then
    tail -n 1 "$dir/trace"
    exit 77
  fi
  if ((status != 0)); then
    echo "FAILED: $* exited with $status:"
    tail -n 20 "$dir/trace" | cut -c 1-300
    exit 1
  fi
  grep -aq "$canary" "$dir/trace"
}

if ! lists cmd /c dir /b; then
  echo "FAILED: the trace of cmd /c dir does not show the listing of the" \
    "folder; it cannot show whether a program lists one"
  exit 1
fi
for exe in "$@"; do
  exe=$(realpath "$exe")
  if lists "$exe" '*' '*.*' '..\*'; then
    echo "FAILED: $(basename "$exe") listed the current folder for its" \
      "arguments (a wildcard expanded by the runtime: _dowildcard?):"
    grep -a -m 5 "$canary" "$dir/trace" | cut -c 1-300
    exit 1
  fi
  echo "ok: $(basename "$exe") listed no folder"
done
