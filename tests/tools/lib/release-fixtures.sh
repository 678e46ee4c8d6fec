# shellcheck shell=bash
# shellcheck disable=SC2154 # root and tmp are cases.sh's
# Sourced by the tests of the release tools (package_test.sh,
# release_test.sh, install-deps_test.sh, out-dir_test.sh), after
# cases.sh: the product as the win32 preset built it (or another build, see
# use_build), a throw-away signing certificate and its password, and
# releases packed from them, each made once per case in the case's own
# folder.

sha() { sha256sum <"$1" | cut -d' ' -f1; }
# unpack DIR: unpacks the release zip in DIR beside itself.
unpack() { (cd "$1" && /usr/bin/python3 -m zipfile -e ./*.zip .); }

# use_build [DIR]: the build the release tools pack: build/win32, the
# product, unless DIR names another (the 64-bit build, whose programs run
# where 32-bit ones cannot). Sets $build; its $exe and $version; $triplet,
# the target of the toolchain its cache names, and from that $arch, win32
# or win64; $name, its release's; and $packing, the arguments that make
# tools/package and tools/package-tests pack it: none for build/win32, as
# scripts/release packs.
use_build() {
  build=$(realpath -m "${1:-$root/build/win32}")
  exe=$build/remove-vendor-key.exe
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' \
    "$build/CMakeCache.txt" 2>/dev/null)
  triplet=$(sed -n 's/^CMAKE_TOOLCHAIN_FILE:[A-Z]*=//p' \
    "$build/CMakeCache.txt" 2>/dev/null)
  triplet=$(basename "$triplet" .cmake)
  case $triplet in
    i686-*) arch=win32 ;;
    x86_64-*) arch=win64 ;;
    *) arch="(not a Windows build: $build)" ;;
  esac
  name=remove-vendor-key-$version-$arch
  packing=()
  if [[ $build != "$root/build/win32" ]]; then packing=(--build "$build"); fi
}
use_build ""

# The certificate's password has a space, quotes and a dollar sign, and a
# random part to look for wherever it must not be.
secret=$(od -An -tx1 -N8 /dev/urandom | tr -d ' \n')
password="pa ss'\"\$word-$secret"
export RVK_SIGN_PASSWORD=$password
# Every osslsigncode command line goes through this, into argv.log; and
# where it reads the password from a file on disk (other than the
# --password-file the tests give), while it runs, the file's name goes
# into password-on-disk.log.
mkdir -p "$tmp/bin" "$tmp/scratch"
cat >"$tmp/bin/osslsigncode" <<SHIM
#!/bin/sh
printf '%s\n' "\$*" >>"$tmp/argv.log"
previous=
for arg in "\$@"; do
  if [ "\$previous" = -readpass ] && [ -f "\$arg" ] &&
    [ "\$arg" != "$tmp/password.txt" ]; then
    echo "\$arg" >>"$tmp/password-on-disk.log"
  fi
  previous=\$arg
done
exec $(command -v osslsigncode) "\$@"
SHIM
chmod +x "$tmp/bin/osslsigncode"
export PATH=$tmp/bin:$PATH
# tools/package's temporary files, to look at after it ran.
export TMPDIR=$tmp/scratch

# make_certificate: test.pfx and cert.pem in $tmp, the password in
# password.txt, and not-a-certificate.pfx, once per case.
make_certificate() {
  if [[ -f $tmp/test.pfx ]]; then return; fi
  (
    cd "$tmp" || exit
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
    tools/package "$tmp/unsigned" "${packing[@]}" >"$tmp/unsigned.log" 2>&1
}
pack_signed() {
  make_certificate
  [[ -d $tmp/signed ]] ||
    tools/package "$tmp/signed" "${packing[@]}" --sign "$tmp/test.pfx" \
      >"$tmp/signed.log" 2>&1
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

# The gate, in a clone whose scripts/test is a stub: it notes the password
# and RVK_FAIL_ON_SKIP as it saw them, runs build/stub-during where there
# is one (a change made while the tests run), and exits with
# build/stub-status; the real suite never runs there. Its tools/wine.sh is
# a stand-in too, whose can-run RUNTIME answers as build/stub-wine-RUNTIME
# says (exit code 0, runs, where there is none), and so is its
# scripts/install-deps, which installs nothing. The clone's last commit
# holds this tree's tracked files as they are now, and its build/win32 this
# tree's product, built from them.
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
echo "${RVK_FAIL_ON_SKIP-unset}" >build/stub-saw-fail-on-skip
echo "running stub tests"
if [[ -f build/stub-during ]]; then bash build/stub-during; fi
exit "$(cat build/stub-status)"
STUB
  printf '#!/bin/sh\nexit 0\n' >"$clone/scripts/install-deps"
  cat >"$clone/tools/wine.sh" <<'STUB'
#!/usr/bin/env bash
answer=$(dirname "$0")/../build/stub-wine-${2:-}
[[ $1 == can-run && -f $answer ]] || exit 0
echo "the $2 runtime cannot run here: $(tail -n 1 "$answer")"
exit "$(head -n 1 "$answer")"
STUB
  git -C "$clone" add -A .
  git -C "$clone" commit -qm "this tree, with stub scripts/test, scripts/install-deps and tools/wine.sh"
  mkdir -p "$clone/build/win32"
  cp build/win32/CMakeCache.txt "$exe" "$clone/build/win32/"
}

# release STATUS [ARG...]: runs the clone's scripts/release with ARGs and
# the stub's tests exiting with STATUS; its exit code, its output in
# $tmp/release.log. The clone's build/release is absent before, or a copy
# of $release_before where that is set.
release() {
  local clone=$tmp/clone
  rm -rf "$clone/build/release" "$clone"/build/stub-saw-*
  if [[ -n ${release_before:-} ]]; then
    cp -r "$release_before" "$clone/build/release"
  fi
  echo "$1" >"$clone/build/stub-status"
  shift
  "$clone/scripts/release" "$@" >"$tmp/release.log" 2>&1
}
