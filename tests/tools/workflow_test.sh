#!/usr/bin/env bash
# Tests of the GitHub workflows, which cannot run here: each is checked
# against the workflow schema, with the validator that scripts/install-deps
# installs from the npm registry, and the release workflow runs its checks
# where and in the order they must be. See lib/cases.sh for how to run one
# case.
set -uo pipefail
# shellcheck source=tests/tools/lib/cases.sh
source "$(dirname "$0")/lib/cases.sh"

# The validator is the one tools/workflow-validator/package-lock.json pins,
# as scripts/install-deps installed it there (with a copy of the lock it was
# installed from); this never runs npm. Skipped, saying so, where it is not
# installed so.
matches_the_schema() {
  local installed=tools/workflow-validator validator workflow checked
  validator=$installed/node_modules/.bin/action-validator
  if [[ ! -x $validator ]] || ! cmp -s "$installed/package-lock.json" \
    "$installed/node_modules/.installed-from-lock"; then
    skip "the workflow validator is not installed in $installed/node_modules" \
      "as its package-lock.json pins it; scripts/install-deps installs it"
  fi
  for workflow in .github/workflows/*.yml; do
    # The validator's schema predates the `attestations` permission, which
    # attesting build provenance needs; it checks the workflow without
    # those lines, and nothing else is taken out.
    checked=$tmp/$(basename "$workflow")
    grep -vE '^ +attestations: write( +#.*)?$' "$workflow" >"$checked"
    "$validator" "$checked"
    echo "$workflow: valid"
  done
}

# In the release workflow, the step right after the release job's checkout
# checks the tag against the sources, on a tag; the publish job checks it
# against BUILDINFO before it attests.
checks_the_tag_first() {
  local workflow=.github/workflows/release.yml
  awk '/^  release:/ { job = 1 } /^  windows:/ { job = 0 }
    job && /uses: actions\/checkout@/ { after = 1; next }
    after && /^      - / { step++ }
    after && step == 1 { print }' "$workflow" >"$tmp/step"
  cat "$tmp/step"
  grep -q "if: startsWith(github.ref, 'refs/tags/')" "$tmp/step" ||
    fail "the step after the checkout runs on other refs than tags, or is another step"
  # shellcheck disable=SC2016 # the workflow's text
  grep -qF 'run: tools/release-tag-matches "$GITHUB_REF_NAME" --cmake CMakeLists.txt' "$tmp/step" ||
    fail "the step after the release job's checkout does not check the tag against CMakeLists.txt"
}

# The publish job: in a public repository only, and in this order: the tag
# against BUILDINFO, no release for it yet, the attestation, the release.
publish_checks_before_it_attests() {
  local workflow=.github/workflows/release.yml
  awk '/^  publish:/ { job = 1 } job' "$workflow" >"$tmp/publish"
  grep -q "if: startsWith(github.ref, 'refs/tags/v') && !github.event.repository.private" \
    "$tmp/publish" || fail "the publish job may run in a private repository"
  # shellcheck disable=SC2016 # the workflow's text
  grep -oE 'release-tag-matches "\$GITHUB_REF_NAME" release/BUILDINFO|release-is-new|attest-build-provenance|gh release create' \
    "$tmp/publish" | paste -sd'>' >"$tmp/order"
  cat "$tmp/order"
  # shellcheck disable=SC2016 # the workflow's text
  [[ $(cat "$tmp/order") == 'release-tag-matches "$GITHUB_REF_NAME" release/BUILDINFO>release-is-new>attest-build-provenance>gh release create' ]] ||
    fail "the publish job does not check the tag and that it has no release before it attests"
}

# Every step that runs gh, itself or through tools/release-is-new, gives it
# the job's token: without one, gh cannot tell whether a tag has its
# release, and every tag would fail to publish. Nothing else reads a step's
# environment before the workflow runs.
gh_steps_have_a_token() {
  /usr/bin/python3 - .github/workflows/*.yml <<'PYTHON'
import re
import sys

failed = False
for path in sys.argv[1:]:
    text = open(path).read()
    # A step starts with "- " under a job's steps:, six spaces in.
    steps = re.split(r"(?m)^      - ", text)[1:]
    for step in steps:
        run = re.search(r"(?ms)^ {8}run: (.*?)(?=^ {8}[a-z-]+:|\Z)", step)
        if not run or not re.search(r"\bgh |release-is-new", run.group(1)):
            continue
        name = re.search(r"name: (.*)", step)
        name = name.group(1) if name else step.splitlines()[0]
        if re.search(r"(?m)^ {10}GH_TOKEN: \$\{\{ github\.token \}\}$", step):
            print(f"{path}: {name}: gh has GH_TOKEN")
        else:
            print(f"FAILED: {path}: the step '{name}' runs gh without GH_TOKEN "
                  "in its env")
            failed = True
sys.exit(1 if failed else 0)
PYTHON
}

cases=(matches_the_schema checks_the_tag_first publish_checks_before_it_attests
  gh_steps_have_a_token)
run_case "$@"
