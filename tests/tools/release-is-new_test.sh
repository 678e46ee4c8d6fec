#!/usr/bin/env bash
# Tests of tools/release-is-new, which the release workflow runs before it
# attests anything: a tag that has its release stops the publishing. See
# lib/cases.sh for how to run one case.
set -uo pipefail
# shellcheck source=tests/tools/lib/cases.sh
source "$(dirname "$0")/lib/cases.sh"

# tools/release-is-new with a stand-in for gh that answers as GitHub does
# for a tag with a release, a draft, none, and when it cannot tell.
answers_as_github_does() {
  mkdir -p "$tmp/fake"
  cat >"$tmp/fake/gh" <<'GH'
#!/usr/bin/env bash
printf '%s\n' "$*" >>"$(dirname "$0")/gh.log"
case $(cat "$(dirname "$0")/answer") in
  exists) echo '{"isDraft":false,"tagName":"v1.2.0","url":"https://example.invalid/r"}' ;;
  draft) echo '{"isDraft":true,"tagName":"v1.2.0","url":"https://example.invalid/r"}' ;;
  absent) echo "release not found" >&2; exit 1 ;;
  denied) echo "HTTP 401: Bad credentials (https://api.github.com/graphql)" >&2; exit 1 ;;
esac
GH
  chmod +x "$tmp/fake/gh"
  local cases=(
    # gh's answer | exit code | message
    "absent|0|has no release for v1.2.0 yet"
    "exists|1|owner/repo already has a release for v1.2.0, so nothing is attested"
    "draft|1|already has a release for v1.2.0"
    "denied|1|cannot tell whether owner/repo has a release for v1.2.0: HTTP 401"
  )
  local entry answer want pattern
  for entry in "${cases[@]}"; do
    IFS='|' read -r answer want pattern <<<"$entry"
    echo "$answer" >"$tmp/fake/answer"
    echo "-- gh answers: $answer"
    expect "$want" "$pattern" env PATH="$tmp/fake:$PATH" \
      tools/release-is-new v1.2.0 owner/repo
  done
  grep -qx 'release view v1.2.0 --repo owner/repo --json tagName,isDraft,url' \
    "$tmp/fake/gh.log" || fail "gh was asked: $(cat "$tmp/fake/gh.log")"
}

cases=(answers_as_github_does)
run_case "$@"
