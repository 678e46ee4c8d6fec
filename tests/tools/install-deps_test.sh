#!/usr/bin/env bash
# Tests of scripts/install-deps, with apt and npm stand-ins: --versions-of
# installs the package versions a release's BUILDINFO names; it says why
# 32-bit Wine cannot run; it installs the workflow validator that the lock
# pins, with npm ci, only where it is not installed so. Needs the win32
# preset built (for a real BUILDINFO).
# See lib/cases.sh for how to run one case.
set -uo pipefail
# shellcheck source=tests/tools/lib/cases.sh
source "$(dirname "$0")/lib/cases.sh"
# shellcheck source=tests/tools/lib/release-fixtures.sh
source "$(dirname "$0")/lib/release-fixtures.sh"

# fake_apt: stand-ins in $tmp/apt, to put first on PATH, so that nothing
# is installed: apt-get only logs its arguments to $tmp/apt.log, as dpkg
# does those of --add-architecture (and runs otherwise), and sudo runs the
# command. npm logs its folder and arguments to $tmp/npm.log and, unless
# $tmp/npm-fails is there, makes node_modules/.bin/action-validator there.
fake_apt() {
  local fake=$tmp/apt
  mkdir -p "$fake"
  cat >"$fake/npm" <<FAKE
#!/bin/sh
printf '%s: %s\n' "\$PWD" "\$*" >>"$tmp/npm.log"
if [ -e "$tmp/npm-fails" ]; then
  echo "npm: a stand-in that fails" >&2
  exit 1
fi
mkdir -p node_modules/.bin && touch node_modules/.bin/action-validator
FAKE
  cat >"$fake/apt-get" <<FAKE
#!/bin/sh
printf '%s\n' "\$*" >>"$tmp/apt.log"
FAKE
  cat >"$fake/dpkg" <<FAKE
#!/bin/sh
case " \$* " in
  *" --add-architecture "*) printf 'dpkg %s\n' "\$*" >>"$tmp/apt.log" ;;
  *) exec $(command -v dpkg) "\$@" ;;
esac
FAKE
  printf '#!/bin/sh\nexec "$@"\n' >"$fake/sudo"
  chmod +x "$fake"/*
}

# copy_scripts: this tree's scripts/ and tools/ in $tmp/repo, for an
# install-deps that installs nothing into this tree: the workflow validator
# as installed here, if it is.
copy_scripts() {
  mkdir -p "$tmp/repo"
  cp -r scripts tools "$tmp/repo/"
}

# scripts/install-deps --versions-of BUILDINFO, with the stand-ins of
# fake_apt, and apt-cache's as an archive that holds the versions of
# $tmp/archive: nothing to do for the BUILDINFO this machine packed; the
# one package at another version installed at its version; nothing
# installed when the archive lacks a version, each such package named.
install_deps_installs_the_versions_of_a_buildinfo() {
  pack_unsigned
  fake_apt
  local fake=$tmp/apt
  cat >"$fake/apt-cache" <<FAKE
#!/bin/sh
[ "\$1" = madison ] || exit 1
awk -v name="\$2" '\$1 == name { print " " \$1 " | " \$2 " | fake" }' "$tmp/archive"
FAKE
  chmod +x "$fake/apt-cache"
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
      echo "FAILED: $buildinfo: exit code $status, expected $expected:"
      cat "$tmp/deps.log"
      return 1
    fi
    has "$tmp/deps.log" "$message"
    [[ $(paste -sd';' "$tmp/apt.log" 2>/dev/null) == "$calls" ]] || {
      echo "FAILED: $buildinfo: apt-get was called with:"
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

# What install-deps says of 32-bit Wine is true here: where the kernel
# does not run 32-bit programs (this machine's, where wine32:i386 is
# installed all the same), it says so, never that Wine is not installed,
# and installs nothing for it, whether its loader is there or not; where
# the kernel runs them, it installs wine32:i386 when the loader is missing
# and says nothing of it when it is there. What the kernel does is learned
# from a 32-bit program of the test's own; whether the loader is there,
# from dpkg, or from WINE32_LOADER naming a missing file. With the
# stand-ins of fake_apt.
install_deps_says_why_32_bit_wine_cannot_run_here() {
  fake_apt
  copy_scripts
  local kernel_runs=false installed=false
  if kernel_runs_32bit; then kernel_runs=true; fi
  if [[ $(dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null) == \
    "install ok installed" ]]; then installed=true; fi
  echo "this kernel runs 32-bit programs: $kernel_runs; wine32:i386 is" \
    "installed: $installed"
  local cases=(
    # WINE32_LOADER (empty: Wine's own) | whether that loader is there
    "|$installed"
    "$tmp/no-wine32|false"
  )
  local entry loader there
  for entry in "${cases[@]}"; do
    IFS='|' read -r loader there <<<"$entry"
    rm -f "$tmp/apt.log"
    touch "$tmp/apt.log"
    (
      if [[ -n $loader ]]; then export WINE32_LOADER=$loader; fi
      PATH=$tmp/apt:$PATH "$tmp/repo/scripts/install-deps"
    ) >"$tmp/deps.log" 2>&1 || { cat "$tmp/deps.log"; return 1; }
    echo "WINE32_LOADER=$loader:"
    cat "$tmp/deps.log"
    if ! $kernel_runs; then
      has "$tmp/deps.log" "this kernel does not run 32-bit programs"
      fails grep -i "not installed" "$tmp/deps.log"
      fails grep -e wine32 -e i386 "$tmp/apt.log"
    elif ! $there; then
      has "$tmp/deps.log" "installing"
      has "$tmp/deps.log" "wine32:i386"
      grep -q "^install .* wine32:i386" "$tmp/apt.log"
    else
      fails grep -i -e 32-bit -e win32 -e wow64 "$tmp/deps.log"
      fails grep wine32 "$tmp/apt.log"
    fi
  done
}

# The workflow validator, in a copy of the scripts, each row after the one
# before: left out, npm not run, with --no-validator (scripts/run's, which
# runs no test); installed with npm ci, checking the lock's hashes, where it
# is not installed or was installed from another lock; npm not run where it
# is installed from this lock, so that scripts/test reaches no network once
# it is there; and where npm ci fails, install-deps fails, saying so, and
# leaves nothing the workflow test would take for the lock's install.
install_deps_installs_the_validator_the_lock_pins() {
  fake_apt
  copy_scripts
  local validator=$tmp/repo/tools/workflow-validator
  local ci="$validator: ci --no-audit --no-fund --ignore-scripts --loglevel=error"
  local rows=(
    # before the run | arguments | exit code | message | npm's calls
    "nothing installed|--no-validator|0||"
    "nothing installed||0|installing the workflow validator with npm ci|$ci"
    "installed from the lock||0||"
    "installed from another lock||0|installing the workflow validator with npm ci|$ci"
    "npm ci failing||1|npm ci could not install the workflow validator|$ci"
  )
  local row before arguments want message calls status
  for row in "${rows[@]}"; do
    IFS='|' read -r before arguments want message calls <<<"$row"
    case $before in
      "nothing installed") rm -rf "$validator/node_modules" ;;
      "installed from another lock") echo >>"$validator/package-lock.json" ;;
      "npm ci failing")
        echo >>"$validator/package-lock.json"
        touch "$tmp/npm-fails"
        ;;
    esac
    rm -f "$tmp/npm.log"
    touch "$tmp/npm.log"
    status=0
    # shellcheck disable=SC2086 # none, or one
    PATH=$tmp/apt:$PATH "$tmp/repo/scripts/install-deps" $arguments \
      >"$tmp/deps.log" 2>&1 || status=$?
    if [[ $status != "$want" || $(cat "$tmp/npm.log") != "$calls" ]]; then
      echo "FAILED: with the validator $before${arguments:+ and $arguments}," \
        "exit code $status (expected $want), and npm was run as:"
      show "$tmp/npm.log"
      echo "(expected: ${calls:-not at all}); install-deps said:"
      show "$tmp/deps.log"
      return 1
    fi
    if [[ -n $message ]]; then
      has "$tmp/deps.log" "$message"
    elif grep -q "workflow validator" "$tmp/deps.log"; then
      fail "with the validator $before, install-deps said it installs it"
    fi
    if [[ -n $arguments ]]; then
      [[ ! -e $validator/node_modules ]] ||
        fail "with $arguments, install-deps made $validator/node_modules"
    elif ((want == 0)); then
      cmp "$validator/package-lock.json" \
        "$validator/node_modules/.installed-from-lock"
    elif [[ -e $validator/node_modules ]]; then
      fail "npm ci failed, and left $validator/node_modules"
    fi
  done
}

cases=(
  install_deps_installs_the_versions_of_a_buildinfo
  install_deps_says_why_32_bit_wine_cannot_run_here
  install_deps_installs_the_validator_the_lock_pins
)
run_case "$@"
