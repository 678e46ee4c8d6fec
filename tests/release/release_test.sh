#!/usr/bin/env bash
# Tests of the release: what scripts/package writes, signed and unsigned,
# the folders it will and will not write to, the gate of scripts/release.
# Signs with a throw-away self-signed certificate that each case makes in a
# temporary folder of its own, removed afterwards. Needs the win32 preset
# built. See tests/lib/cases.sh for how to run one case.
set -uo pipefail
source "$(dirname "$0")/../lib/cases.sh"

wine=$root/tests/e2e/wine.sh
case_cleanup() {
  if [[ -f $tmp/tsa.pid ]]; then kill "$(cat "$tmp/tsa.pid")" 2>/dev/null; fi
  if [[ -d $tmp/prefix ]]; then "$wine" stop wow64 "$tmp/prefix" 2>/dev/null; fi
}

sha() { sha256sum <"$1" | cut -d' ' -f1; }
# unpack DIR: unpacks the release zip in DIR beside itself.
unpack() { (cd "$1" && /usr/bin/python3 -m zipfile -e ./*.zip .); }

exe=$root/build/win32/remove-vendor-key.exe
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/win32/CMakeCache.txt 2>/dev/null)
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

# make_certificate: test.pfx and cert.pem in $tmp, the password in
# password.txt, and not-a-certificate.pfx, once per case.
make_certificate() {
  if [[ -f $tmp/test.pfx ]]; then return; fi
  (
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
  )
}

# pack_unsigned, pack_signed: the release in $tmp/unsigned or $tmp/signed,
# packed once per case.
pack_unsigned() {
  [[ -d $tmp/unsigned ]] ||
    scripts/package "$tmp/unsigned" >"$tmp/unsigned.log" 2>&1
}
pack_signed() {
  make_certificate
  [[ -d $tmp/signed ]] ||
    scripts/package "$tmp/signed" --sign "$tmp/test.pfx" >"$tmp/signed.log" 2>&1
}

unsigned_release_is_reproducible_and_complete() {
  pack_unsigned
  # Every entry carries the fixed time, whatever the clock says.
  /usr/bin/python3 - "$tmp/unsigned/$name.zip" <<'PYTHON'
import sys
import zipfile
for entry in zipfile.ZipFile(sys.argv[1]).infolist():
    if entry.date_time != (1980, 1, 1, 0, 0, 0):
        sys.exit(f"{entry.filename}: stored time {entry.date_time}, not 1980-01-01 00:00:00")
PYTHON
  env -u RVK_SIGN_PASSWORD scripts/package "$tmp/again" >/dev/null
  cmp "$tmp/unsigned/$name.zip" "$tmp/again/$name.zip"
  cmp "$tmp/unsigned/SHA256SUMS" "$tmp/again/SHA256SUMS"
  unpack "$tmp/unsigned"
  local dir=$tmp/unsigned/$name
  [[ $(cd "$dir" && echo *) == "BUILDINFO LICENSE README.md USAGE.txt remove-vendor-key.exe" ]]
  cmp "$exe" "$dir/remove-vendor-key.exe"
  # The texts with CR LF line ends, for Windows' own editors.
  local text
  for text in README.md USAGE.txt LICENSE; do
    cmp "$dir/$text" <(sed 's/$/\r/' "$text") ||
      { echo "$text in the zip is not $text with CR LF line ends"; return 1; }
  done
  # BUILDINFO: the same inside and beside the zip, but for the zip's own
  # checksum, which only the one beside it holds.
  local beside=$tmp/unsigned/BUILDINFO
  cmp "$dir/BUILDINFO" <(sed '$d; s/$/\r/' "$beside") ||
    { echo "BUILDINFO in the zip is not the one beside it, with CR LF line ends"; return 1; }
  [[ $(tail -1 "$beside") == " $(sha "$tmp/unsigned/$name.zip") $(stat -c %s "$tmp/unsigned/$name.zip") $name.zip" ]]
  has "$beside" " $(sha "$exe") $(stat -c %s "$exe") remove-vendor-key.exe"
  has "$beside" "Version: $version"
  has "$beside" "Git-Commit: $(git rev-parse HEAD)"
  has "$beside" "Signature: none"
  local package
  # Every package whose files make the bytes: the headers
  # (mingw-w64-common) as much as the compiler, and Python's zipfile module
  # (libpython3.*-minimal) as much as the interpreter.
  local pyver
  pyver=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  for package in g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix \
    binutils-mingw-w64-i686 mingw-w64-common mingw-w64-i686-dev cmake \
    cmake-data ninja-build python3 "python$pyver-minimal" \
    "libpython$pyver-minimal" "libpython$pyver-stdlib" zlib1g \
    gcc-mingw-w64-base; do
    has "$beside" " $package (= $(dpkg-query -W -f='${Version}\n' "$package" | sort -u))"
  done
}

# sha256sum -c passes for the zip and the unpacked exe, signed and unsigned.
checksums_pass_for_the_zip_and_the_unpacked_exe() {
  pack_unsigned
  verify_checksums "$tmp/unsigned"
  pack_signed
  verify_checksums "$tmp/signed"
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
  pack_signed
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
}

# Signed with the password from the environment and from a file.
password_is_in_no_command_line_log_or_file() {
  pack_signed
  env -u RVK_SIGN_PASSWORD scripts/package "$tmp/signed-from-file" \
    --sign "$tmp/test.pfx" --password-file "$tmp/password.txt" \
    >"$tmp/from-file.log" 2>&1
  [[ -s $tmp/argv.log ]]
  local file
  for file in "$tmp"/*.log "$tmp"/signed*/BUILDINFO "$tmp"/signed*/SHA256SUMS; do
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
  make_certificate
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

# A bad signing request stops, says why, and leaves OUT as it was: here
# with an earlier release in it. A signer that changes more than it adds
# (here an osslsigncode that signs, then changes a byte of the DOS stub) is
# caught by removing the signature again.
bad_signing_leaves_the_folder_as_it_was() {
  make_certificate
  pack_unsigned
  mkdir -p "$tmp/tampering"
  cat >"$tmp/tampering/osslsigncode" <<SHIM
#!/usr/bin/env bash
"$tmp/bin/osslsigncode" "\$@" || exit
if [[ \$1 == sign ]]; then
  while ((\$#)) && [[ \$1 != -out ]]; do shift; done
  printf 't' | dd of="\$2" bs=1 seek=78 conv=notrunc status=none
fi
SHIM
  chmod +x "$tmp/tampering/osslsigncode"
  local cases=(
    # password source | certificate | signer | message
    "env:wrong|test.pfx||wrong password"
    "file:wrong|test.pfx||wrong password"
    "env:$password|not-a-certificate.pfx||not a PKCS#12"
    "none|test.pfx||no password"
    "env:$password|missing.pfx||cannot read the certificate"
    "env:$password|test.pfx|tampering|its signature removed, differs from"
  )
  local i source cert signer message out=$tmp/bad status log
  for i in "${!cases[@]}"; do
    IFS='|' read -r source cert signer message <<<"${cases[$i]}"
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
      if [[ -n $signer ]]; then PATH=$tmp/$signer:$PATH; fi
      scripts/package "$out" --sign "$tmp/$cert" "${file[@]}"
    ) >"$log" 2>&1 || status=$?
    if ((status == 0)) || ! diff -r "$tmp/unsigned" "$out" >/dev/null; then
      echo "case $i ($message): exit code $status, and OUT changed:"
      diff -r "$tmp/unsigned" "$out"
      return 1
    fi
    has "$log" "$message"
  done
}

signed_exe_removes_a_tree_under_wine() {
  pack_signed
  local prefix=$tmp/prefix status=0
  timeout 300 "$wine" start wow64 "$prefix" </dev/null >"$tmp/wine.log" 2>&1 ||
    status=$?
  if ((status == 77)); then
    grep "^skipped: " "$tmp/wine.log"
    exit 77
  fi
  ((status == 0))
  local vendor='HKCU\Software\Pelmarith, Inc.'
  local lookalike='HKCU\Software\Pelmarith, Inc. Tools'
  reg() { timeout 120 "$wine" run wow64 "$prefix" reg "$@" </dev/null >/dev/null 2>&1; }
  reg add "$vendor\\Studio\\Settings" /v Theme /d Dark /f
  reg add "$vendor" /v InstallDir /d 'C:\Pelmarith' /f
  reg add "$lookalike" /v Keep /d yes /f
  reg query "$vendor\\Studio\\Settings"
  timeout 120 "$wine" run wow64 "$prefix" "$tmp/signed/$name/remove-vendor-key.exe" \
    </dev/null >/dev/null 2>&1
  fails reg query "$vendor"
  reg query "$lookalike" /v Keep
}

# The gate, in a clone whose scripts/test is a stub: it runs
# build/stub-during where there is one (a change made while the tests run),
# copies the test results in build/stub-results to where scripts/test
# writes them, and exits with build/stub-status; the real suite never runs
# there. The clone's last commit holds this tree's tracked files as they
# are now, and its build/win32 this tree's product, built from them.
make_clone() {
  local clone=$tmp/clone
  git clone -q "$root" "$clone"
  # On a branch, even where this checkout's HEAD is detached (a tag's or a
  # pull request's checkout in CI): the gate's cases commit and switch.
  git -C "$clone" checkout -q -B under-test
  git config -f "$clone/.git/config" user.name test
  git config -f "$clone/.git/config" user.email test@example.invalid
  git ls-files -z | while IFS= read -r -d '' file; do
    if [[ -e $file ]]; then printf '%s\0' "$file"; fi
  done | tar --null -T - -cf - | tar -xf - -C "$clone"
  cat >"$clone/scripts/test" <<'STUB'
#!/usr/bin/env bash
cd "$(dirname "$0")/.."
echo "${RVK_SIGN_PASSWORD-unset}" >build/stub-saw-password
echo "running stub tests"
if [[ -f build/stub-during ]]; then bash build/stub-during; fi
mkdir -p build/test-results
cp build/stub-results/* build/test-results/ 2>/dev/null
exit "$(cat build/stub-status)"
STUB
  git -C "$clone" add -A .
  git -C "$clone" commit -qm "this tree, with a stub scripts/test"
  mkdir -p "$clone/build/win32"
  cp build/win32/CMakeCache.txt "$exe" "$clone/build/win32/"
}

# release RESULTS STATUS [ARG...]: runs the clone's scripts/release with
# the stub leaving RESULTS (passed, skipped, failed or none: one test that
# ended so, as ctest records it) and exiting with STATUS; its exit code,
# its output in $tmp/release.log. The clone's build/release is absent
# before, or a copy of $release_before where that is set.
release() {
  local clone=$tmp/clone case
  rm -rf "$clone/build/release" "$clone/build/stub-saw-password" \
    "$clone/build/stub-results" "$clone/build/test-results"
  if [[ -n ${release_before:-} ]]; then
    cp -r "$release_before" "$clone/build/release"
  fi
  mkdir -p "$clone/build/stub-results"
  case $1 in
    passed) case='status="run">' ;;
    skipped) case='status="notrun"><skipped message="SKIP_RETURN_CODE=77"/><system-out>skipped: no 32-bit Wine</system-out>' ;;
    failed) case='status="fail"><failure message=""/>' ;;
  esac
  if [[ $1 != none ]]; then
    printf '<testsuite><testcase name="a_test" %s</testcase></testsuite>\n' \
      "$case" >"$clone/build/stub-results/win32.xml"
    echo "$2" >"$clone/build/stub-results/win32.exit"
  fi
  echo "$2" >"$clone/build/stub-status"
  shift 2
  "$clone/scripts/release" "$@" >"$tmp/release.log" 2>&1
}

release_gate_refuses_skips_failures_and_uncommitted_changes() {
  make_clone
  local clone=$tmp/clone
  local cases=(
    # results | stub's exit code | message
    "skipped|0|a release needs every test run"
    "failed|1|scripts/test failed"
    "failed|0|failed: win32: a_test"
    "none|0|no test results"
  )
  local entry results status message
  for entry in "${cases[@]}"; do
    IFS='|' read -r results status message <<<"$entry"
    fails release "$results" "$status"
    has "$tmp/release.log" "$message"
    [[ ! -e $clone/build/release ]]
  done
  # Changes before the tests, and while they run: BUILDINFO names HEAD, so
  # the release needs HEAD's files in the work tree and in the index from
  # the start to the end, and HEAD itself never moved in between.
  local base branch
  base=$(git -C "$clone" rev-parse HEAD)
  branch=$(git -C "$clone" symbolic-ref --short HEAD)
  local changes=(
    # when | the change, run in the clone | message
    "before|echo '# changed' >>USAGE.txt|uncommitted changes"
    "before|echo '# changed' >>USAGE.txt && git add USAGE.txt|uncommitted changes"
    "during|echo '# changed' >>USAGE.txt|uncommitted changes"
    "during|echo '# changed' >>USAGE.txt && git add USAGE.txt|uncommitted changes"
    "during|echo '# changed' >>USAGE.txt && git commit -qam changed|HEAD moved while the tests ran"
    "during|git checkout -qb elsewhere && echo '# changed' >>USAGE.txt && git commit -qam elsewhere && git checkout -q $branch|HEAD moved while the tests ran"
  )
  local when change
  for entry in "${changes[@]}"; do
    IFS='|' read -r when change message <<<"$entry"
    git -C "$clone" checkout -qf "$branch"
    git -C "$clone" reset -q --hard "$base"
    git -C "$clone" branch -qD elsewhere 2>/dev/null || true
    rm -f "$clone/build/stub-during"
    if [[ $when == before ]]; then
      (cd "$clone" && eval "$change")
    else
      echo "$change" >"$clone/build/stub-during"
    fi
    if release passed 0; then
      echo "released, with this done $when the tests: $change"
      return 1
    fi
    has "$tmp/release.log" "$message"
    [[ ! -e $clone/build/release ]]
    if [[ $message == "uncommitted changes" ]]; then
      has "$tmp/release.log" "USAGE.txt"
    fi
    if [[ $when == before ]]; then
      [[ ! -e $clone/build/stub-saw-password ]] # refused before the tests ran
    fi
  done
}

# scripts/release --sign with a password or a certificate that cannot sign
# stops before any test runs (the stub never ran), says which, and leaves
# the earlier release in build/release as it was.
release_checks_the_certificate_before_the_tests() {
  make_certificate
  pack_unsigned
  make_clone
  local clone=$tmp/clone release_before=$tmp/unsigned
  printf '%s\n' wrong >"$tmp/wrong.txt"
  local cases=(
    # password source | certificate | message
    "env:wrong|test.pfx|wrong password for $tmp/test.pfx"
    "file:$tmp/wrong.txt|test.pfx|wrong password for $tmp/test.pfx"
    "env:$password|not-a-certificate.pfx|not-a-certificate.pfx is not a PKCS#12"
  )
  local entry source cert message status
  for entry in "${cases[@]}"; do
    IFS='|' read -r source cert message <<<"$entry"
    status=0
    (
      unset RVK_SIGN_PASSWORD
      file=()
      case $source in
        env:*) export RVK_SIGN_PASSWORD=${source#env:} ;;
        file:*) file=(--password-file "${source#file:}") ;;
      esac
      release passed 0 --sign "$tmp/$cert" "${file[@]}"
    ) || status=$?
    if ((status == 0)) || [[ -e $clone/build/stub-saw-password ]]; then
      echo "$message: exit code $status, and the tests ran:"
      cat "$tmp/release.log"
      return 1
    fi
    has "$tmp/release.log" "$message"
    has "$tmp/release.log" "no test was run"
    diff -r "$tmp/unsigned" "$clone/build/release"
  done
  fails grep -qF -- "$secret" "$tmp/release.log"
}

# BUILDINFO of a packing from a changed tree says so, whether the change is
# staged or not; an untracked file is no change.
package_labels_a_changed_tree() {
  make_clone
  local clone=$tmp/clone
  local cases=(
    # the change, run in the clone | the label
    "true|"
    "echo untracked >notes.txt|"
    "echo '# changed' >>USAGE.txt|Git-Tree: with uncommitted changes"
    "echo '# changed' >>USAGE.txt && git add USAGE.txt|Git-Tree: with uncommitted changes"
  )
  local entry change label
  for entry in "${cases[@]}"; do
    IFS='|' read -r change label <<<"$entry"
    git -C "$clone" reset -q --hard
    rm -rf "$tmp/labelled" "$clone/notes.txt"
    (cd "$clone" && eval "$change" && scripts/package "$tmp/labelled" >/dev/null)
    has "$tmp/labelled/BUILDINFO" "Git-Commit: $(git -C "$clone" rev-parse HEAD)"
    if [[ -n $label ]]; then
      has "$tmp/labelled/BUILDINFO" "$label"
    elif grep "^Git-Tree" "$tmp/labelled/BUILDINFO"; then
      echo "labelled as changed after: $change"
      return 1
    fi
  done
}

# The auditor's route to an unsigned release: the commit BUILDINFO names,
# built in a folder of its own (win32 preset, the exe alone) and packed
# with scripts/package, gives the very SHA256SUMS and BUILDINFO that
# scripts/release wrote from this tree's build.
unsigned_release_is_rebuilt_from_its_commit() {
  make_clone
  local clone=$tmp/clone audit=$tmp/audit
  release passed 0
  git clone -q "$clone" "$audit"
  git -C "$audit" checkout -q \
    "$(sed -n 's/^Git-Commit: //p' "$clone/build/release/BUILDINFO")"
  (
    cd "$audit"
    cmake --preset win32 >"$tmp/audit.log" 2>&1
    cmake --build --preset win32 --target remove-vendor-key >>"$tmp/audit.log" 2>&1
    scripts/package "$tmp/rebuilt" >>"$tmp/audit.log" 2>&1
  ) || { cat "$tmp/audit.log"; return 1; }
  diff "$clone/build/release/SHA256SUMS" "$tmp/rebuilt/SHA256SUMS"
  diff "$clone/build/release/BUILDINFO" "$tmp/rebuilt/BUILDINFO"
}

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

release_writes_a_signed_release_from_a_clean_clone() {
  make_certificate
  make_clone
  local clone=$tmp/clone
  echo "untracked" >"$clone/notes.txt" # does not count as a change
  release passed 0 --sign "$tmp/test.pfx"
  [[ $(cat "$clone/build/stub-saw-password") == unset ]]
  has "$tmp/release.log" "running stub tests" # the suite's output is shown
  has "$clone/build/release/BUILDINFO" "Git-Commit: $(git -C "$clone" rev-parse HEAD)"
  fails grep -q "^Git-Tree" "$clone/build/release/BUILDINFO"
  has "$clone/build/release/BUILDINFO" "Signature: Authenticode"
  verify_checksums "$clone/build/release"
  fails grep -qF -- "$secret" "$tmp/release.log"
}

# Where scripts/package and scripts/package-tests write: OUT absent, empty
# or an earlier output of theirs is written; anything else is refused with
# a message naming it, and nothing is touched. A relative OUT is taken from
# the folder the script is called from.
out_folder_is_written_only_when_it_is_new_empty_or_their_own() {
  local earlier=$tmp/earlier
  scripts/package "$earlier/release" >/dev/null
  scripts/package-tests "$earlier/bundle" >/dev/null
  local cases=(
    # script | what OUT is | exit code | message (for a refusal)
    "package|absent|0|"
    "package|empty|0|"
    "package|earlier|0|"
    "package|someone else's file|1|holds notes.txt, which scripts/package did not write"
    "package|earlier and someone else's file|1|holds notes.txt"
    "package|a file|1|is a file"
    "package|the repository|1|which scripts/package did not write"
    "package|/|1|is the root of the file system"
    "package|only a .keep|1|holds .keep, which scripts/package did not write"
    "package|relative, from a sub-folder|0|"
    "package-tests|absent|0|"
    "package-tests|earlier|0|"
    "package-tests|someone else's file|1|holds notes.txt, which scripts/package-tests did not write"
    "package-tests|earlier and someone else's file|1|holds notes.txt"
    "package-tests|a .git folder|1|holds .git, which scripts/package-tests did not write"
    "package-tests|a file|1|is a file"
    "package-tests|relative, from a sub-folder|0|"
  )
  local entry script what expected message out status from before
  for entry in "${cases[@]}"; do
    IFS='|' read -r script what expected message <<<"$entry"
    rm -rf "$tmp/case"
    mkdir "$tmp/case"
    out=$tmp/case/out
    from=$root
    case $what in
      absent) ;;
      empty) mkdir "$out" ;;
      earlier*)
        if [[ $script == package ]]; then
          cp -r "$earlier/release" "$out"
        else
          cp -r "$earlier/bundle" "$out"
        fi
        if [[ $what == *"someone else's"* ]]; then echo "mine" >"$out/notes.txt"; fi
        ;;
      "someone else's file") mkdir "$out" && echo "mine" >"$out/notes.txt" ;;
      "only a .keep") mkdir "$out" && : >"$out/.keep" ;;
      "a .git folder") mkdir -p "$out/.git" && echo "mine" >"$out/.git/HEAD" ;;
      "a file") echo "mine" >"$out" ;;
      "the repository") out=$root ;;
      /) out=/ ;;
      relative*)
        mkdir "$tmp/case/sub"
        from=$tmp/case/sub
        out=out
        ;;
    esac
    before=$(snapshot_of "$tmp/case" "$out")
    status=0
    (cd "$from" && "$root/scripts/$script" "$out") >"$tmp/out.log" 2>&1 ||
      status=$?
    if [[ $status != "$expected" ]]; then
      echo "$script, OUT $what: exit code $status, expected $expected:"
      cat "$tmp/out.log"
      return 1
    fi
    if ((expected == 0)); then
      [[ $what != relative* ]] || out=$from/out
      written_by "$script" "$out"
      [[ ! -e $root/out ]]
    else
      has "$tmp/out.log" "$message"
      [[ $(snapshot_of "$tmp/case" "$out") == "$before" ]] ||
        { echo "$script, OUT $what: something was touched"; return 1; }
    fi
  done
}

# snapshot_of DIR OUT: the names and checksums of every file in DIR, and of
# OUT's entries where OUT is outside it, to tell whether anything changed.
snapshot_of() {
  find "$1" -type f -exec sha256sum {} + | sort
  if [[ $2 != "$1"/* ]]; then ls -A -- "$2" 2>/dev/null || true; fi
}

# written_by SCRIPT OUT: OUT holds what SCRIPT writes, and nothing else.
written_by() {
  local files
  files=$(cd "$2" && echo *)
  case $1 in
    package) [[ $files == "BUILDINFO SHA256SUMS $name.zip" ]] ;;
    package-tests) [[ $files == "remove-vendor-key-$version-tests-win32.zip" ]] ;;
  esac || {
    echo "$2 holds: $files"
    return 1
  }
}

cases=(
  unsigned_release_is_reproducible_and_complete
  checksums_pass_for_the_zip_and_the_unpacked_exe
  signed_release_verifies_and_strips_to_the_unsigned_exe
  timestamped_signature_verifies
  bad_signing_leaves_the_folder_as_it_was
  password_is_in_no_command_line_log_or_file
  signed_exe_removes_a_tree_under_wine
  release_gate_refuses_skips_failures_and_uncommitted_changes
  release_writes_a_signed_release_from_a_clean_clone
  release_checks_the_certificate_before_the_tests
  package_labels_a_changed_tree
  unsigned_release_is_rebuilt_from_its_commit
  install_deps_installs_the_versions_of_a_buildinfo
  out_folder_is_written_only_when_it_is_new_empty_or_their_own
)
run_case "$@"
