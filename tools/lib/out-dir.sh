# shellcheck shell=bash
# The one rule for the folders that scripts write their output to: such a
# folder is absent, empty, or an earlier output of the same script, which
# holds nothing but files that script writes. Anything else is someone
# else's, and is refused untouched. Sourced by the scripts that take one.

# out_dir_check WHO OUT PATTERN...: returns when OUT may be written by WHO,
# whose files match one of the glob PATTERNs; otherwise says why, naming
# OUT, and exits 1 having touched nothing. OUT must be absolute.
out_dir_check() {
  local who=$1 out=$2 entry name pattern ours
  shift 2
  if [[ $out == / ]]; then
    echo "$who: refused: $out is the root of the file system" >&2
    exit 1
  fi
  if [[ -L $out ]]; then
    echo "$who: refused: $out is a symbolic link; name the folder itself" >&2
    exit 1
  fi
  if [[ -e $out && ! -d $out ]]; then
    echo "$who: refused: $out is a file, not a folder; nothing was touched" >&2
    exit 1
  fi
  [[ -d $out ]] || return 0
  for entry in "$out"/* "$out"/.[!.]* "$out"/..?*; do
    [[ -e $entry || -L $entry ]] || continue
    name=${entry##*/}
    ours=false
    if [[ -f $entry && ! -L $entry ]]; then
      for pattern in "$@"; do
        # shellcheck disable=SC2053 # the pattern is a glob on purpose
        if [[ $name == $pattern ]]; then ours=true; fi
      done
    fi
    if ! $ours; then
      echo "$who: refused: $out holds $name, which $who did not write;" \
        "give an empty or new folder (nothing was touched)" >&2
      exit 1
    fi
  done
}

# out_dir_clear OUT PATTERN...: removes the files in OUT that match a
# PATTERN (what out_dir_check let through), and creates OUT if absent.
out_dir_clear() {
  local out=$1 pattern file
  shift
  mkdir -p "$out"
  for pattern in "$@"; do
    for file in "$out"/$pattern; do
      if [[ -f $file ]]; then rm -f "$file"; fi
    done
  done
}

# absolute PATH: PATH made absolute against the folder the script was
# called from (call it before the script changes folder), with . and ..
# worked out and symbolic links left as they are.
absolute() { realpath --no-symlinks --canonicalize-missing -- "$1"; }
