# shellcheck shell=bash
# Sourced: how long anything the scripts and the tests wait for may take
# before it counts as hung. One setting, RVK_HANG_SECONDS (default 180: a
# step that takes seconds on a quiet machine took under a minute on the
# most crowded one seen, three whole test runs at once beside other
# builds); every limit is a multiple of it, so that the inner ones always
# end first and say what they stopped. tests/CMakeLists.txt takes the same
# figures from here (limits_print) and refuses to configure where they do
# not nest (limits_check).
#
#   limit_step   one step: a program's run, a helper's start or stop, a
#                registry read, a Wine prefix's boot or stop, whatever a
#                program that ended left running
#   limit_watch  the end-to-end comparison's watch for other writers
#   limit_e2e    one run of the end-to-end driver for one test
#   limit_e2e_test   that test, for ctest
#   limit_setup  a Wine prefix made and started for a run (ctest's fixture)
#   limit_job    a whole suite's run: the Windows job's rehearsal
#   limit_case   a shell case, for ctest

hang=${RVK_HANG_SECONDS:-180}
if [[ ! $hang =~ ^[1-9][0-9]*$ ]]; then
  echo "tools/lib/limits.sh: RVK_HANG_SECONDS must be a whole number of" \
    "seconds, not '$hang'" >&2
  exit 2
fi
# shellcheck disable=SC2034 # for the scripts that source this
{
  limit_step=$hang
  limit_watch=$((3 * hang))
  limit_e2e=$((limit_watch + 2 * hang))
  limit_e2e_test=$((limit_e2e + hang))
  limit_setup=$((3 * hang))
  limit_job=$((8 * hang))
  limit_case=$((10 * hang))
}

# The order they must keep, inner first, each pair on a line.
limits_nesting=(
  "limit_step limit_watch"
  "limit_watch limit_e2e"
  "limit_e2e limit_e2e_test"
  "limit_e2e_test limit_case"
  "limit_step limit_setup"
  "limit_setup limit_case"
  "limit_e2e_test limit_job"
  "limit_job limit_case"
)

# limits_print [WORKFLOW]: each limit as "NAME SECONDS", after
# limits_check.
limits_print() {
  limits_check "$@" || return 1
  local name
  for name in limit_step limit_watch limit_e2e limit_e2e_test limit_setup \
    limit_job limit_case; do
    echo "$name ${!name}"
  done
}

# limits_check [WORKFLOW]: returns 1, naming the pair, where an inner limit
# is not below its outer one; also where the Windows job of WORKFLOW (a
# GitHub workflow, whose runner stops it past its timeout-minutes) would be
# stopped before limit_job, the rehearsal's limit for the same suite.
limits_check() {
  local pair inner outer minutes
  for pair in "${limits_nesting[@]}"; do
    read -r inner outer <<<"$pair"
    if ((${!inner} >= ${!outer})); then
      echo "tools/lib/limits.sh: $inner (${!inner} s) must be below $outer" \
        "(${!outer} s)" >&2
      return 1
    fi
  done
  [[ -n ${1:-} ]] || return 0
  minutes=$(awk '/^  windows:/ { job = 1; next } /^  [a-z]/ { job = 0 }
    job && /^    timeout-minutes:/ { print $2 }' "$1")
  if [[ ! $minutes =~ ^[0-9]+$ ]] || ((minutes * 60 <= limit_job)); then
    echo "tools/lib/limits.sh: the windows job of $1 stops after" \
      "${minutes:-?} minutes, which must be above limit_job ($limit_job s)" >&2
    return 1
  fi
}
