#!/usr/bin/env bash
# Checks a GitHub workflow against the workflow schema, with a validator
# from the npm registry installed into TOOLS (once; later runs reuse it).
# The workflows cannot run here, so this is what can be checked.
#
#   validate_workflow.sh WORKFLOW TOOLS
#
# Exits 77, saying why, where npm is missing or the validator cannot be
# installed.
set -euo pipefail
workflow=$1
tools=$2

if ! command -v npm >/dev/null; then
  echo "skipped: npm is not installed, so the workflow validator cannot be installed"
  exit 77
fi
validator=$tools/node_modules/.bin/action-validator
mkdir -p "$tools"
# One install at a time, for the workflows checked side by side.
exec 9>"$tools/.install-lock"
flock 9
if [[ ! -x $validator ]] &&
  ! timeout 300 npm install --prefix "$tools" --no-audit --no-fund --silent \
    @action-validator/cli@0.6.0 @action-validator/core@0.6.0; then
  echo "skipped: could not install the workflow validator from the npm registry"
  exit 77
fi
flock -u 9

# The validator's schema predates the `attestations` permission, which
# attesting build provenance needs; it checks the workflow without those
# lines, and nothing else is taken out.
checked=$(mktemp --suffix=.yml)
trap 'rm -f "$checked"' EXIT
grep -vE '^ +attestations: write( +#.*)?$' "$workflow" >"$checked"
"$validator" "$checked"
echo "$workflow: valid"
