# The cases of a test script, each a ctest test of its own (registered by
# rvk_script_cases in CMakeLists.txt):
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
# stop first what a case started there.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
tmp=$(mktemp -d)
case_cleanup() { :; }
trap 'trap - ERR; set +e; case_cleanup; rm -rf "$tmp"' EXIT
# Stopped by a signal, a case cleans up all the same (SIGKILL aside).
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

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
  trap 'echo "failed at line $LINENO: $BASH_COMMAND" >&2' ERR
  "$run_case_name" "$@"
}

# fails COMMAND...: succeeds when COMMAND fails.
fails() {
  if "$@"; then
    echo "succeeded, but should have failed: $*"
    return 1
  fi
}

# has FILE TEXT: FILE holds TEXT.
has() {
  grep -qF -- "$2" "$1" || {
    echo "$1 lacks \"$2\":"
    cat "$1"
    return 1
  }
}

# skip WHY: ends the case as skipped, saying why.
skip() {
  echo "skipped: $*"
  exit 77
}
