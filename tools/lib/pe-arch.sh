# shellcheck shell=bash
# The architecture of a Windows program, from its PE header: what decides
# which Wine runtime runs it. Sourced by the tools that pack a build and
# by the rehearsal of the Windows job.

# pe_arch FILE: prints win32 for a 32-bit x86 program, win64 for an x86-64
# one; for anything else (not a PE file, another machine), says so on
# standard error and returns 1.
pe_arch() {
  local header machine
  # The PE header's offset is at 0x3c; there, "PE\0\0" and the machine.
  header=$(od -An -v -tu4 --endian=little -j 60 -N 4 "$1" 2>/dev/null |
    tr -d ' ')
  if [[ -n $header ]]; then
    machine=$(od -An -v -tx1 -j "$header" -N 6 "$1" 2>/dev/null | tr -d ' \n')
  fi
  case ${machine:-} in
    504500004c01) echo win32 ;;
    504500006486) echo win64 ;;
    *)
      echo "$1 is not a 32-bit or 64-bit x86 Windows program" >&2
      return 1
      ;;
  esac
}

# triplet_of ARCH: the MinGW-w64 target that builds for ARCH.
triplet_of() {
  case $1 in
    win32) echo i686-w64-mingw32 ;;
    win64) echo x86_64-w64-mingw32 ;;
  esac
}
