# Sourced by a test script that runs Windows programs in one Wine prefix of
# its own. `own_prefix RUNTIME` makes a scratch folder $dir with $prefix in
# it, started by tests/e2e/wine.sh (a copy of the run's template where there
# is one), and stops and removes both when the script ends, however it ends.
# Where the prefix does not start, it shows why and exits with wine.sh's
# code (77 where the runtime cannot run here).
wine=$(cd "$(dirname "${BASH_SOURCE[0]}")/../e2e" && pwd)/wine.sh

own_prefix() {
  runtime=$1
  dir=$(mktemp -d)
  prefix=$dir/prefix
  trap '"$wine" stop "$runtime" "$prefix" || true; rm -rf "$dir"' EXIT
  trap 'exit 1' HUP INT TERM
  local status=0
  timeout 300 "$wine" start "$runtime" "$prefix" >"$dir/out" 2>&1 || status=$?
  if ((status != 0)); then
    cat "$dir/out"
    exit "$status"
  fi
}
