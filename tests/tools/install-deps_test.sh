#!/usr/bin/env bash
# Tests of scripts/install-deps: --versions-of installs the package
# versions a release's BUILDINFO names, with apt stand-ins. Needs the win32
# preset built (for a real BUILDINFO).
# See lib/cases.sh for how to run one case.
set -uo pipefail
# shellcheck source=tests/tools/lib/cases.sh
source "$(dirname "$0")/lib/cases.sh"
# shellcheck source=tests/tools/lib/release-fixtures.sh
source "$(dirname "$0")/lib/release-fixtures.sh"

# scripts/install-deps --versions-of BUILDINFO, with apt-get and sudo
# replaced by stand-ins that only log, and apt-cache by an archive that
# holds the versions of $tmp/archive: nothing to do for the BUILDINFO this
# machine packed; the one package at another version installed at its
# version; nothing installed when the archive lacks a version, each such
# package named.
install_deps_installs_the_versions_of_a_buildinfo() {
  pack_unsigned
  local fake=$tmp/apt
  mkdir -p "$fake"
  cat >"$fake/apt-get" <<FAKE
#!/bin/sh
printf '%s\n' "\$*" >>"$tmp/apt.log"
FAKE
  cat >"$fake/apt-cache" <<FAKE
#!/bin/sh
[ "\$1" = madison ] || exit 1
awk -v name="\$2" '\$1 == name { print " " \$1 " | " \$2 " | fake" }' "$tmp/archive"
FAKE
  printf '#!/bin/sh\nexec "$@"\n' >"$fake/sudo"
  chmod +x "$fake"/*
  local packed=$tmp/unsigned/BUILDINFO
  sed -n 's/^ \([^ ]*\) (= \([^)]*\)),\{0,1\}$/\1 \2/p' "$packed" >"$tmp/archive"
  echo "zlib1g 9.9-old" >>"$tmp/archive"
  # pin NAME VERSION: BUILDINFO on stdin, naming VERSION for NAME.
  pin() { sed "s/^ $1 (= [^)]*)/ $1 (= $2)/"; }
  pin zlib1g 9.9-old <"$packed" >"$tmp/old.buildinfo"
  pin mingw-w64-common 0.0-gone <"$tmp/old.buildinfo" >"$tmp/gone.buildinfo"
  sed '/^Installed-Build-Depends:/,/^Signature:/{/^Signature:/!d}' "$packed" \
    >"$tmp/none.buildinfo"
  local cases=(
    # BUILDINFO | exit code | message | apt-get's calls, joined by ;
    "$packed|0|nothing to install|"
    "$tmp/old.buildinfo|0|installing zlib1g=9.9-old|update -qq;install -y -qq --no-install-recommends --allow-downgrades zlib1g=9.9-old"
    "$tmp/gone.buildinfo|1|  mingw-w64-common (= 0.0-gone): https://snapshot.debian.org/binary/mingw-w64-common/|update -qq"
    "$tmp/none.buildinfo|1|names no package versions|"
    "$tmp/missing|1|cannot read $tmp/missing|"
  )
  local entry buildinfo expected message calls status
  for entry in "${cases[@]}"; do
    IFS='|' read -r buildinfo expected message calls <<<"$entry"
    rm -f "$tmp/apt.log"
    status=0
    PATH=$fake:$PATH scripts/install-deps --versions-of "$buildinfo" \
      >"$tmp/deps.log" 2>&1 || status=$?
    if [[ $status != "$expected" ]]; then
      echo "$buildinfo: exit code $status, expected $expected:"
      cat "$tmp/deps.log"
      return 1
    fi
    has "$tmp/deps.log" "$message"
    [[ $(paste -sd';' "$tmp/apt.log" 2>/dev/null) == "$calls" ]] || {
      echo "$buildinfo: apt-get was called with:"
      cat "$tmp/apt.log"
      return 1
    }
    if [[ $buildinfo == "$tmp/gone.buildinfo" ]]; then
      # That package alone is named, and where its version can be had; the
      # one whose version the archive still has is not.
      has "$tmp/deps.log" "nothing was installed"
      has "$tmp/deps.log" "snapshot.debian.org"
      fails grep "zlib1g (=" "$tmp/deps.log"
    fi
  done
}

cases=(
  install_deps_installs_the_versions_of_a_buildinfo
)
run_case "$@"
