#!/usr/bin/env bash
# Tests of tools/package: what it writes, signed and unsigned, and that
# it refuses what cannot sign. Signs with a throw-away self-signed
# certificate that each case makes in a folder of its own. Needs the win32
# preset built; a case that takes BUILD packs that build in its place (the
# 64-bit one, whose programs run where 32-bit ones cannot):
#
#   package_test.sh unsigned_release_is_reproducible_and_complete [BUILD]
#   package_test.sh signed_exe_removes_a_tree_under_wine [RUNTIME [BUILD]]
#
# See lib/cases.sh for how to run one case.
set -uo pipefail
# shellcheck source=tests/tools/lib/cases.sh
source "$(dirname "$0")/lib/cases.sh"
# shellcheck source=tests/tools/lib/release-fixtures.sh
source "$(dirname "$0")/lib/release-fixtures.sh"
# shellcheck source=tools/lib/vendor.sh
source "$root/tools/lib/vendor.sh"

case_cleanup() {
  if [[ -f $tmp/tsa.pid ]]; then kill "$(cat "$tmp/tsa.pid")" 2>/dev/null; fi
}

# The release of BUILD (default build/win32, the product), named after its
# architecture, and BUILDINFO with its compiler's packages.
unsigned_release_is_reproducible_and_complete() {
  use_build "${1:-}"
  pack_unsigned
  # Every entry carries the fixed time, whatever the clock says.
  /usr/bin/python3 - "$tmp/unsigned/$name.zip" <<'PYTHON'
import sys
import zipfile
for entry in zipfile.ZipFile(sys.argv[1]).infolist():
    if entry.date_time != (1980, 1, 1, 0, 0, 0):
        sys.exit(f"FAILED: {entry.filename}: stored time {entry.date_time}, not 1980-01-01 00:00:00")
PYTHON
  env -u RVK_SIGN_PASSWORD tools/package "$tmp/again" "${packing[@]}" >/dev/null
  cmp "$tmp/unsigned/$name.zip" "$tmp/again/$name.zip"
  cmp "$tmp/unsigned/SHA256SUMS" "$tmp/again/SHA256SUMS"
  unpack "$tmp/unsigned"
  local dir=$tmp/unsigned/$name
  [[ $(cd "$dir" && printf '%s\n' * | LC_ALL=C sort | paste -sd ' ') == \
    "BUILDINFO LICENSE README.md USAGE.txt every-user.cmd remove-vendor-key.exe" ]]
  cmp "$exe" "$dir/remove-vendor-key.exe"
  # The texts with CR LF line ends, for Windows' own editors, and for cmd,
  # which reads a batch file line by line.
  local text
  for text in README.md USAGE.txt LICENSE every-user.cmd; do
    cmp "$dir/$text" <(sed 's/$/\r/' "$text") ||
      { echo "FAILED: $text in the zip is not $text with CR LF line ends"; return 1; }
  done
  # BUILDINFO: the same inside and beside the zip, but for the zip's own
  # checksum, which only the one beside it holds.
  local beside=$tmp/unsigned/BUILDINFO
  cmp "$dir/BUILDINFO" <(sed '$d; s/$/\r/' "$beside") ||
    { echo "FAILED: BUILDINFO in the zip is not the one beside it, with CR LF line ends"; return 1; }
  [[ $(tail -1 "$beside") == " $(sha "$tmp/unsigned/$name.zip") $(stat -c %s "$tmp/unsigned/$name.zip") $name.zip" ]]
  has "$beside" " $(sha "$exe") $(stat -c %s "$exe") remove-vendor-key.exe"
  has "$beside" "Version: $version"
  has "$beside" "Git-Commit: $(git rev-parse HEAD)"
  has "$beside" "Signature: none"
  has "$beside" "Architecture: $arch ($triplet)"
  local package target=${triplet%%-*}
  target=${target//_/-} # as Debian names the packages: i686, x86-64
  # Every package whose files make the bytes: the headers
  # (mingw-w64-common) as much as the compiler, and Python's zipfile module
  # (libpython3.*-minimal) as much as the interpreter.
  local pyver
  pyver=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  for package in "g++-mingw-w64-$target-posix" "gcc-mingw-w64-$target-posix" \
    "binutils-mingw-w64-$target" mingw-w64-common "mingw-w64-$target-dev" cmake \
    cmake-data ninja-build python3 "python$pyver-minimal" \
    "libpython$pyver-minimal" "libpython$pyver-stdlib" zlib1g \
    gcc-mingw-w64-base; do
    has "$beside" " $package (= $(dpkg-query -W -f='${Version}\n' "$package" | sort -u))"
  done
  # And every package that one of those requires at its very version, so
  # that `install-deps --versions-of` can install the set as one (an old
  # compiler cannot be installed without its runtime at the same version).
  local pinned
  while IFS='=' read -r package pinned; do
    has "$beside" " $package (= $pinned)"
  done < <(sed -n 's/^ \([^ ]*\) (= .*/\1/p' "$beside" | while read -r package; do
    dpkg-query -W -f='${Pre-Depends}, ${Depends}\n' "$package" | tr ',' '\n' |
      sed -n 's/^ *\([^ :]*\)\(:[a-z0-9]*\)\{0,1\} (= \([^)]*\)).*/\1=\3/p'
  done | sort -u)
}

# sha256sum -c passes for the zip and the unpacked exe, signed and unsigned.
checksums_pass_for_the_zip_and_the_unpacked_exe() {
  pack_unsigned
  verify_checksums "$tmp/unsigned"
  pack_signed
  verify_checksums "$tmp/signed"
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

# Signed again, the same exe has another SHA-256 (the signature carries its
# signing time) but the same Authenticode hash, the one that allow-listing
# hash rules use (README.md, "An unsigned exe on Windows").
a_second_signing_changes_the_sha256_not_the_authenticode_hash() {
  pack_signed
  # A second apart, so that the signing times differ.
  sleep 1.1
  env -u RVK_SIGN_PASSWORD tools/package "$tmp/again" "${packing[@]}" \
    --sign "$tmp/test.pfx" --password-file "$tmp/password.txt" >/dev/null
  local release digest digests=()
  for release in signed again; do
    unpack "$tmp/$release"
    osslsigncode verify -CAfile "$tmp/cert.pem" \
      -in "$tmp/$release/$name/remove-vendor-key.exe" >"$tmp/verify.log" 2>&1
    has "$tmp/verify.log" "Signature verification: ok"
    digest=$(sed -n 's/^Calculated message digest *: *\([0-9A-F]*\) *$/\1/p' \
      "$tmp/verify.log")
    [[ -n $digest ]] || fail "no Authenticode digest in osslsigncode's output"
    echo "$release: SHA-256 $(sha "$tmp/$release/$name/remove-vendor-key.exe")," \
      "Authenticode SHA-256 $digest"
    digests+=("$digest")
  done
  fails cmp -s "$tmp/signed/$name/remove-vendor-key.exe" \
    "$tmp/again/$name/remove-vendor-key.exe"
  [[ ${digests[0]} == "${digests[1]}" ]] ||
    fail "the two signings have different Authenticode hashes"
}

# The zip's README.md links, and its USAGE.txt names, only files the zip
# holds: its reader has no other. A file of the repository is named
# "the repository's `NAME`", never linked.
readme_and_usage_name_only_files_the_zip_holds() {
  pack_unsigned
  unpack "$tmp/unsigned"
  local dir=$tmp/unsigned/$name target bad=0
  # [text](target) with a relative target; `NAME.ext` not said to be the
  # repository's; any NAME.ext in USAGE.txt.
  while read -r target; do
    target=${target%%#*}
    if [[ ! -f $dir/$target ]]; then
      echo "FAILED: the zip's README.md links $target, which the zip lacks"
      bad=1
    fi
  done < <(grep -oE '\]\([^)]+\)' "$dir/README.md" | sed 's/^](//; s/)$//' |
    grep -vE '^([a-z][a-z0-9+.-]*:|#)')
  while read -r target; do
    if [[ ! -f $dir/$target ]]; then
      echo "FAILED: the zip's README.md names \`$target\`, which the zip lacks," \
        "without saying it is the repository's"
      bad=1
    fi
  done < <(tr '\r\n' '  ' <"$dir/README.md" |
    grep -oE "(repository's +)?\`[A-Za-z0-9_-]+\.(md|txt|cmd|exe)\`" |
    grep -v "^repository's" | tr -d '`')
  while read -r target; do
    if [[ ! -f $dir/$target ]]; then
      echo "FAILED: the zip's USAGE.txt names $target, which the zip lacks"
      bad=1
    fi
  done < <(grep -oE '\b[A-Za-z0-9_-]+\.(md|txt|cmd|exe)\b' "$dir/USAGE.txt" | sort -u)
  return "$bad"
}

timestamped_signature_verifies() {
  make_certificate
  start_timestamp_service
  tools/package "$tmp/stamped" --sign "$tmp/test.pfx" \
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
      tools/package "$out" --sign "$tmp/$cert" "${file[@]}"
    ) >"$log" 2>&1 || status=$?
    if ((status == 0)) || ! diff -r "$tmp/unsigned" "$out" >/dev/null; then
      echo "FAILED: case $i ($message): exit code $status, and OUT changed:"
      diff -r "$tmp/unsigned" "$out"
      return 1
    fi
    has "$log" "$message"
  done
}

# Signed with the password from the environment and from a file. The
# password from the environment goes to osslsigncode through a pipe: on no
# command line, in no log, and in no file, not even while it signs.
password_is_in_no_command_line_log_or_file() {
  pack_signed
  env -u RVK_SIGN_PASSWORD tools/package "$tmp/signed-from-file" \
    --sign "$tmp/test.pfx" --password-file "$tmp/password.txt" \
    >"$tmp/from-file.log" 2>&1
  [[ -s $tmp/argv.log ]]
  local file
  for file in "$tmp"/*.log "$tmp"/signed*/BUILDINFO "$tmp"/signed*/SHA256SUMS; do
    if grep -qF -- "$secret" "$file"; then
      echo "FAILED: the password is in $file"
      return 1
    fi
  done
  if [[ -s $tmp/password-on-disk.log ]]; then
    echo "FAILED: osslsigncode read the password from a file on disk:"
    cat "$tmp/password-on-disk.log"
    return 1
  fi
  # tools/package leaves nothing behind in the temporary folder.
  [[ -z $(ls -A "$TMPDIR") ]]
}

# The signed exe of BUILD (default build/win32) runs, on RUNTIME (default
# wow64), and removes the vendor's tree and nothing else.
signed_exe_removes_a_tree_under_wine() {
  local runtime=${1:-wow64}
  use_build "${2:-}"
  pack_signed
  unpack "$tmp/signed"
  run_prefix "$runtime"
  local vendor="HKCU\\$vendor_key" lookalike="HKCU\\$vendor_key Tools"
  # reg ARG...: reg.exe in the prefix; what it said, where it failed.
  reg() {
    "$wine" run "$runtime" "$prefix" reg "$@" </dev/null >"$tmp/reg.log" 2>&1 ||
      { local status=$?; echo "reg $*: exit code $status:"; show "$tmp/reg.log"; return "$status"; }
  }
  reg add "$vendor\\Studio\\Settings" /v Theme /d Dark /f
  reg add "$vendor" /v InstallDir /d 'C:\Program Files\App' /f
  reg add "$lookalike" /v Keep /d yes /f
  reg query "$vendor\\Studio\\Settings"
  local status=0
  "$wine" run "$runtime" "$prefix" "$tmp/signed/$name/remove-vendor-key.exe" \
    </dev/null >"$tmp/run.log" 2>&1 || status=$?
  if ((status != 0)); then
    echo "FAILED: the signed exe: exit code $status:"
    show "$tmp/run.log"
    return 1
  fi
  fails reg query "$vendor"
  reg query "$lookalike" /v Keep
  # The run's prefix as it was.
  reg delete "$lookalike" /f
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
    (cd "$clone" && eval "$change" && tools/package "$tmp/labelled" >/dev/null)
    has "$tmp/labelled/BUILDINFO" "Git-Commit: $(git -C "$clone" rev-parse HEAD)"
    if [[ -n $label ]]; then
      has "$tmp/labelled/BUILDINFO" "$label"
    elif grep "^Git-Tree" "$tmp/labelled/BUILDINFO"; then
      echo "FAILED: labelled as changed after: $change"
      return 1
    fi
  done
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

cases=(
  unsigned_release_is_reproducible_and_complete
  checksums_pass_for_the_zip_and_the_unpacked_exe
  signed_release_verifies_and_strips_to_the_unsigned_exe
  a_second_signing_changes_the_sha256_not_the_authenticode_hash
  readme_and_usage_name_only_files_the_zip_holds
  timestamped_signature_verifies
  bad_signing_leaves_the_folder_as_it_was
  password_is_in_no_command_line_log_or_file
  signed_exe_removes_a_tree_under_wine
  package_labels_a_changed_tree
)
run_case "$@"
