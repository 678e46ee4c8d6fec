#!/usr/bin/env bash
# Tests the release: what scripts/package writes, signed and unsigned, the
# gate of scripts/release, and scripts/run on a Wine prefix seconds old.
# Signs with a throw-away self-signed certificate made here, in a temporary
# folder that is removed afterwards. Needs the win32 preset built (and the
# win64 one where 32-bit Wine cannot run), as scripts/test leaves them.
#
#   tests/release/release_test.sh
#
# Prints a line per case, "ok", "FAIL" (with why) or "skipped" (with why),
# and last "release tests: N passed, N failed, N skipped". Exits non-zero
# when a case fails.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

tmp=$(mktemp -d)
fresh=$tmp/fresh-prefix
wine=$root/tests/e2e/wine.sh
cleanup() {
  if [[ -f $tmp/tsa.pid ]]; then kill "$(cat "$tmp/tsa.pid")" 2>/dev/null; fi
  "$wine" stop wow64 "$tmp/prefix" 2>/dev/null
  if [[ -d $fresh ]]; then
    WINEPREFIX=$fresh /usr/lib/wine/wineserver -k 2>/dev/null
    WINEPREFIX=$fresh /usr/lib/wine/wineserver -w 2>/dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

passed=0
failed=0
skipped=0
# check NAME COMMAND...: runs one case in a subshell that stops at the
# first failing command and says which; a case exits 77 to skip, saying why.
check() {
  local status
  # Not in a condition, nor before || or &&: there, set -e would be off.
  # Into a file, not a pipe, which Wine's services would hold open.
  (
    set -eE
    trap 'echo "line $LINENO: $BASH_COMMAND"' ERR
    "${@:2}"
  ) >"$tmp/case.log" 2>&1
  status=$?
  if ((status == 0)); then
    echo "ok: $1"
    passed=$((passed + 1))
  elif ((status == 77)); then
    echo "skipped: $1: $(tail -1 "$tmp/case.log")"
    skipped=$((skipped + 1))
  else
    echo "FAIL: $1"
    sed 's/^/    /' "$tmp/case.log"
    failed=$((failed + 1))
  fi
}

# setup COMMAND...: prepares what later cases use; counts only if it fails.
setup() {
  (
    set -eE
    trap 'echo "line $LINENO: $BASH_COMMAND"' ERR
    "$@"
  ) >"$tmp/case.log" 2>&1 || {
    echo "FAIL: setup: $*"
    sed 's/^/    /' "$tmp/case.log"
    failed=$((failed + 1))
  }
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
sha() { sha256sum <"$1" | cut -d' ' -f1; }
# unpack DIR: unpacks the release zip in DIR beside itself.
unpack() { (cd "$1" && /usr/bin/python3 -m zipfile -e ./*.zip .); }

exe=$root/build/win32/remove-vendor-key.exe
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/win32/CMakeCache.txt)
name=remove-vendor-key-$version-win32

# The certificate's password has a space, quotes and a dollar sign, and a
# random part to look for wherever it must not be.
secret=$(od -An -tx1 -N8 /dev/urandom | tr -d ' \n')
password="pa ss'\"\$word-$secret"
export RVK_SIGN_PASSWORD=$password
# Every osslsigncode command line goes through this, into argv.log.
mkdir -p "$tmp/bin" "$tmp/scratch"
cat >"$tmp/bin/osslsigncode" <<SHIM
#!/bin/sh
printf '%s\n' "\$*" >>"$tmp/argv.log"
exec $(command -v osslsigncode) "\$@"
SHIM
chmod +x "$tmp/bin/osslsigncode"
export PATH=$tmp/bin:$PATH
# scripts/package's temporary files, to look at after it ran.
export TMPDIR=$tmp/scratch

make_certificate() {
  cd "$tmp"
  openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -nodes \
    -subj "/CN=remove-vendor-key test signer" \
    -addext "keyUsage=critical,digitalSignature" \
    -addext "extendedKeyUsage=codeSigning" \
    -keyout key.pem -out cert.pem 2>/dev/null
  openssl pkcs12 -export -inkey key.pem -in cert.pem -out test.pfx \
    -passout fd:3 3< <(printf '%s' "$password")
  printf '%s\n' "$password" >password.txt
  chmod 600 password.txt
  echo "not a certificate" >not-a-certificate.pfx
}

unsigned_release_is_reproducible_and_complete() {
  scripts/package "$tmp/unsigned" >"$tmp/unsigned.log" 2>&1
  env -u RVK_SIGN_PASSWORD scripts/package "$tmp/again" >/dev/null
  cmp "$tmp/unsigned/$name.zip" "$tmp/again/$name.zip"
  cmp "$tmp/unsigned/SHA256SUMS" "$tmp/again/SHA256SUMS"
  unpack "$tmp/unsigned"
  local dir=$tmp/unsigned/$name
  [[ $(cd "$dir" && echo *) == "BUILDINFO LICENSE README.md USAGE.txt remove-vendor-key.exe" ]]
  cmp "$exe" "$dir/remove-vendor-key.exe"
  cmp <(tr -d '\r' <"$dir/LICENSE") LICENSE
  # BUILDINFO: the same inside and beside the zip, but for the zip's own
  # checksum, which only the one beside it holds.
  local beside=$tmp/unsigned/BUILDINFO
  cmp <(tr -d '\r' <"$dir/BUILDINFO") <(sed '$d' "$beside")
  [[ $(tail -1 "$beside") == " $(sha "$tmp/unsigned/$name.zip") $(stat -c %s "$tmp/unsigned/$name.zip") $name.zip" ]]
  has "$beside" " $(sha "$exe") $(stat -c %s "$exe") remove-vendor-key.exe"
  has "$beside" "Version: $version"
  has "$beside" "Git-Commit: $(git rev-parse HEAD)"
  has "$beside" "Signature: none"
  local package
  for package in g++-mingw-w64-i686-posix binutils-mingw-w64-i686 \
    mingw-w64-i686-dev cmake ninja-build python3 zlib1g; do
    has "$beside" " $package (= $(dpkg-query -W -f='${Version}\n' "$package" | sort -u))"
  done
}

# verify_checksums RELEASE: sha256sum -c passes in a copy of RELEASE with
# the zip unpacked beside it, and fails once the unpacked exe is changed.
verify_checksums() {
  local dir=$tmp/verify
  rm -rf "$dir"
  cp -r "$1" "$dir"
  unpack "$dir"
  (cd "$dir" && sha256sum -c --strict SHA256SUMS)
  [[ $(wc -l <"$dir/SHA256SUMS") == 2 ]]
  printf 'x' >>"$dir/$name/remove-vendor-key.exe"
  (cd "$dir" && fails sha256sum -c --quiet SHA256SUMS 2>/dev/null)
}

signed_release_verifies_and_strips_to_the_unsigned_exe() {
  rm -f "$tmp/argv.log"
  scripts/package "$tmp/signed" --sign "$tmp/test.pfx" >"$tmp/signed.log" 2>&1
  unpack "$tmp/signed"
  local signed=$tmp/signed/$name/remove-vendor-key.exe
  fails cmp -s "$signed" "$exe"
  osslsigncode verify -CAfile "$tmp/cert.pem" -in "$signed" >"$tmp/verify.log" 2>&1
  has "$tmp/verify.log" "Signature verification: ok"
  has "$tmp/verify.log" "Message digest algorithm  : SHA256"
  osslsigncode remove-signature -in "$signed" -out "$tmp/stripped.exe" >/dev/null
  cmp "$tmp/stripped.exe" "$exe"
  # BUILDINFO leads back to the sources: the unsigned exe's checksum.
  has "$tmp/signed/BUILDINFO" " $(sha "$exe") $(stat -c %s "$exe") remove-vendor-key.exe"
  has "$tmp/signed/BUILDINFO" "Signature: Authenticode, SHA-256"
  # With the password from a file instead.
  env -u RVK_SIGN_PASSWORD scripts/package "$tmp/signed-from-file" \
    --sign "$tmp/test.pfx" --password-file "$tmp/password.txt" >/dev/null
}

password_is_in_no_command_line_log_or_file() {
  [[ -s $tmp/argv.log ]]
  local file
  for file in "$tmp/argv.log" "$tmp"/*.log "$tmp/signed/BUILDINFO" "$tmp/signed/SHA256SUMS"; do
    if grep -qF -- "$secret" "$file"; then
      echo "the password is in $file"
      return 1
    fi
  done
  # scripts/package leaves nothing behind in the temporary folder.
  [[ -z $(ls -A "$TMPDIR") ]]
}

# An RFC 3161 time-stamping service on this machine: openssl ts behind a
# small HTTP server. Its address in $tmp/tsa.url.
start_timestamp_service() {
  openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -nodes \
    -subj "/CN=remove-vendor-key test TSA" \
    -addext "keyUsage=critical,digitalSignature" \
    -addext "extendedKeyUsage=critical,timeStamping" \
    -keyout "$tmp/tsa.key" -out "$tmp/tsa.pem" 2>/dev/null
  cat >"$tmp/tsa.cnf" <<CONF
[ tsa ]
default_tsa = test
[ test ]
serial = $tmp/tsa.serial
signer_cert = $tmp/tsa.pem
signer_key = $tmp/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
ess_cert_id_alg = sha256
CONF
  /usr/bin/python3 - "$tmp/tsa.cnf" >"$tmp/tsa.port" 2>"$tmp/tsa.log" <<'PYTHON' &
import http.server
import subprocess
import sys

class Service(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers["Content-Length"]))
        reply = subprocess.run(
            ["openssl", "ts", "-reply", "-config", sys.argv[1],
             "-queryfile", "/dev/stdin", "-out", "/dev/stdout"],
            input=query, capture_output=True, check=True).stdout
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

server = http.server.HTTPServer(("127.0.0.1", 0), Service)
print(server.server_port, flush=True)
server.serve_forever()
PYTHON
  echo $! >"$tmp/tsa.pid"
  local i
  for i in $(seq 50); do
    [[ -s $tmp/tsa.port ]] && break
    sleep 0.1
  done
  echo "http://127.0.0.1:$(cat "$tmp/tsa.port")/" >"$tmp/tsa.url"
}

timestamped_signature_verifies() {
  start_timestamp_service
  scripts/package "$tmp/stamped" --sign "$tmp/test.pfx" \
    --timestamp "$(cat "$tmp/tsa.url")" >"$tmp/stamped.log" 2>&1
  unpack "$tmp/stamped"
  osslsigncode verify -CAfile "$tmp/cert.pem" -TSA-CAfile "$tmp/tsa.pem" \
    -in "$tmp/stamped/$name/remove-vendor-key.exe" >"$tmp/verify.log" 2>&1
  has "$tmp/verify.log" "Timestamp Server Signature verification: ok"
  has "$tmp/verify.log" "Signature verification: ok"
  has "$tmp/stamped/BUILDINFO" "RFC 3161 timestamp"
}

# A bad signing request stops before anything is written, even where a
# release was before, and says why.
bad_signing_writes_nothing() {
  local cases=(
    # password source | certificate | message
    "env:wrong|test.pfx|wrong password"
    "file:wrong|test.pfx|wrong password"
    "env:$password|not-a-certificate.pfx|not a PKCS#12"
    "none|test.pfx|no password"
    "env:$password|missing.pfx|cannot read the certificate"
  )
  local i source cert message out=$tmp/bad status log
  for i in "${!cases[@]}"; do
    IFS='|' read -r source cert message <<<"${cases[$i]}"
    rm -rf "$out"
    cp -r "$tmp/unsigned" "$out"
    log=$tmp/bad-$i.log
    status=0
    (
      unset RVK_SIGN_PASSWORD
      file=()
      case $source in
        env:*) export RVK_SIGN_PASSWORD=${source#env:} ;;
        file:*)
          printf '%s\n' "${source#file:}" >"$tmp/wrong.txt"
          file=(--password-file "$tmp/wrong.txt")
          ;;
      esac
      scripts/package "$out" --sign "$tmp/$cert" "${file[@]}"
    ) >"$log" 2>&1 || status=$?
    if ((status == 0)) || [[ -e $out ]]; then
      echo "case $i ($message): exit code $status, and OUT holds:" \
        "$(ls "$out" 2>/dev/null)"
      return 1
    fi
    has "$log" "$message"
  done
}

signed_exe_removes_a_tree_under_wine() {
  local prefix=$tmp/prefix status=0
  timeout 120 "$wine" start wow64 "$prefix" </dev/null >"$tmp/wine.log" 2>&1 ||
    status=$?
  if ((status == 77)); then
    sed -n 's/^skipped: //p' "$tmp/wine.log"
    exit 77
  fi
  ((status == 0))
  local vendor='HKCU\Software\Pelmarith, Inc.'
  local lookalike='HKCU\Software\Pelmarith, Inc. Tools'
  reg() { timeout 60 "$wine" run wow64 "$prefix" reg "$@" </dev/null >/dev/null 2>&1; }
  reg add "$vendor\\Studio\\Settings" /v Theme /d Dark /f
  reg add "$vendor" /v InstallDir /d 'C:\Pelmarith' /f
  reg add "$lookalike" /v Keep /d yes /f
  reg query "$vendor\\Studio\\Settings"
  timeout 60 "$wine" run wow64 "$prefix" "$tmp/signed/$name/remove-vendor-key.exe" \
    </dev/null >/dev/null 2>&1
  fails reg query "$vendor"
  reg query "$lookalike" /v Keep
}

# The gate, in a clone whose scripts/test is a stub that prints what
# build/stub-output holds and exits with build/stub-status: the real suite
# never runs there. The clone's scripts/release and scripts/package are this
# tree's, and its build/win32 has this tree's product.
make_clone() {
  local clone=$tmp/clone
  git clone -q "$root" "$clone"
  cp scripts/release scripts/package LICENSE README.md USAGE.txt "$clone/"
  mv "$clone/release" "$clone/package" "$clone/scripts/"
  cat >"$clone/scripts/test" <<'STUB'
#!/usr/bin/env bash
cd "$(dirname "$0")/.."
echo "${RVK_SIGN_PASSWORD-unset}" >build/stub-saw-password
cat build/stub-output
exit "$(cat build/stub-status)"
STUB
  git -C "$clone" -c user.name=test -c user.email=test@example.invalid \
    commit -qam "stub scripts/test"
  mkdir -p "$clone/build/win32"
  cp build/win32/CMakeCache.txt "$exe" "$clone/build/win32/"
}

# release SUMMARY STATUS [ARG...]: runs the clone's scripts/release with the
# stub printing SUMMARY and exiting with STATUS; its exit code, its output in
# $tmp/release.log.
release() {
  local clone=$tmp/clone
  rm -rf "$clone/build/release" "$clone/build/stub-saw-password"
  printf '%s\n' "running stub tests" "$1" >"$clone/build/stub-output"
  echo "$2" >"$clone/build/stub-status"
  shift 2
  "$clone/scripts/release" "$@" >"$tmp/release.log" 2>&1
}

release_gate_refuses_skips_failures_and_uncommitted_changes() {
  local clone=$tmp/clone
  local cases=(
    # summary | stub's exit code | message
    "tests: 20 passed, 0 failed, 3 skipped|0|skipped tests"
    "tests: 20 passed, 1 failed, 0 skipped|1|scripts/test failed"
    "all good|0|no summary line"
  )
  local entry summary status message
  for entry in "${cases[@]}"; do
    IFS='|' read -r summary status message <<<"$entry"
    fails release "$summary" "$status"
    has "$tmp/release.log" "$message"
    [[ ! -e $clone/build/release ]]
  done
  echo "# changed" >>"$clone/USAGE.txt"
  fails release "tests: 20 passed, 0 failed, 0 skipped" 0
  has "$tmp/release.log" "uncommitted changes"
  has "$tmp/release.log" "USAGE.txt"
  [[ ! -e $clone/build/stub-saw-password ]] # refused before the tests ran
  git -C "$clone" checkout -q USAGE.txt
}

release_writes_a_signed_release_from_a_clean_clone() {
  local clone=$tmp/clone
  echo "untracked" >"$clone/notes.txt" # does not count as a change
  release "tests: 20 passed, 0 failed, 0 skipped" 0 --sign "$tmp/test.pfx"
  [[ $(cat "$clone/build/stub-saw-password") == unset ]]
  has "$tmp/release.log" "running stub tests" # the suite's output is shown
  has "$clone/build/release/BUILDINFO" "Git-Commit: $(git -C "$clone" rev-parse HEAD)"
  fails grep -q "^Git-Tree" "$clone/build/release/BUILDINFO"
  has "$clone/build/release/BUILDINFO" "Signature: Authenticode"
  verify_checksums "$clone/build/release"
  fails grep -qF -- "$secret" "$tmp/release.log"
}

# A prefix made seconds ago has drive_c and dosdevices, and no system.reg
# until its server stops: scripts/run must take it. A folder that is not a
# prefix, it must refuse, and leave as it was.
run_takes_a_fresh_prefix_and_refuses_other_folders() {
  mkdir -p "$fresh"
  export WINEPREFIX=$fresh WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1
  timeout 60 /usr/lib/wine/wine64 wineboot -i </dev/null >/dev/null 2>&1 || true
  [[ ! -e $fresh/system.reg ]] # still as fresh as the case needs
  timeout 60 /usr/lib/wine/wine64 reg add 'HKCU\Software\Pelmarith, Inc.\Studio' /f \
    </dev/null >/dev/null 2>&1
  timeout 120 scripts/run </dev/null >"$tmp/run.log" 2>&1
  has "$tmp/run.log" "vendor key: present ("
  has "$tmp/run.log" "vendor key: absent"

  local folder=$tmp/not-a-prefix
  mkdir -p "$folder/drive_c"
  echo "a file" >"$folder/notes.txt"
  for WINEPREFIX in "$folder" "$tmp/no-such-folder"; do
    fails timeout 60 scripts/run </dev/null >"$tmp/run.log" 2>&1
    has "$tmp/run.log" "is not a Wine prefix"
  done
  [[ $(cd "$folder" && echo *) == "drive_c notes.txt" ]]
  [[ ! -e $tmp/no-such-folder ]]
}

setup make_certificate
check "the unsigned release is reproducible, with LICENSE and BUILDINFO" \
  unsigned_release_is_reproducible_and_complete
check "sha256sum -c passes for the zip and the unpacked exe, unsigned" \
  verify_checksums "$tmp/unsigned"
check "the signed exe verifies, and without its signature is the unsigned exe" \
  signed_release_verifies_and_strips_to_the_unsigned_exe
check "sha256sum -c passes for the zip and the unpacked exe, signed" \
  verify_checksums "$tmp/signed"
check "with --timestamp, the signature carries a verified RFC 3161 timestamp" \
  timestamped_signature_verifies
check "a wrong password, or no certificate, writes no release" \
  bad_signing_writes_nothing
check "the password is on no command line, in no log and in no file" \
  password_is_in_no_command_line_log_or_file
check "the signed exe removes a vendor tree under Wine (WoW64)" \
  signed_exe_removes_a_tree_under_wine
setup make_clone
check "scripts/release refuses skips, failures and uncommitted changes" \
  release_gate_refuses_skips_failures_and_uncommitted_changes
check "scripts/release writes a signed release from a clean clone" \
  release_writes_a_signed_release_from_a_clean_clone
check "scripts/run takes a prefix seconds old, and refuses other folders" \
  run_takes_a_fresh_prefix_and_refuses_other_folders

echo "release tests: $passed passed, $failed failed, $skipped skipped"
((failed == 0))
