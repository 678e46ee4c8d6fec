# Stops with an error where AddressSanitizer would hang: with the kernel's
# vm.mmap_rnd_bits above 28, the AddressSanitizer of GCC 12 (Debian 12's)
# can map its shadow memory over the program and then loop forever printing
# DEADLYSIGNAL reports, in about one run of four at 32. The fix is the
# host's, not ours: `sysctl vm.mmap_rnd_bits=28` (a container shares the
# host's value and cannot change it; CI runner images set 28).
#
# Included by CMakeLists.txt before project(), so that it stops at once,
# where it checks only a sanitizer build (one whose CMAKE_CXX_FLAGS, or
# CXXFLAGS, ask for AddressSanitizer); and run on its own by the release
# workflow, where it always checks:
#
#   cmake [-DRVK_MMAP_RND_BITS_FILE=FILE] -P cmake/checks/check_mmap_rnd_bits.cmake
#
# RVK_MMAP_RND_BITS_FILE names the file to read, /proc/sys/vm/mmap_rnd_bits
# by default; the tests give it a file with a made-up value. Where there is
# no such file (a kernel without it), there is nothing to check.
if(NOT CMAKE_SCRIPT_MODE_FILE AND
   NOT "${CMAKE_CXX_FLAGS} $ENV{CXXFLAGS}" MATCHES "-fsanitize=[^ ]*address")
  return()
endif()
if(NOT RVK_MMAP_RND_BITS_FILE)
  set(RVK_MMAP_RND_BITS_FILE /proc/sys/vm/mmap_rnd_bits)
endif()

if(EXISTS "${RVK_MMAP_RND_BITS_FILE}")
  file(STRINGS "${RVK_MMAP_RND_BITS_FILE}" rvk_mmap_rnd_bits LIMIT_COUNT 1)
  string(STRIP "${rvk_mmap_rnd_bits}" rvk_mmap_rnd_bits)
  if(NOT rvk_mmap_rnd_bits MATCHES "^[0-9]+$")
    message(FATAL_ERROR
      "vm.mmap_rnd_bits: ${RVK_MMAP_RND_BITS_FILE} holds "
      "'${rvk_mmap_rnd_bits}', not a number")
  endif()
  if(rvk_mmap_rnd_bits GREATER 28)
    message(FATAL_ERROR
      "vm.mmap_rnd_bits is ${rvk_mmap_rnd_bits} "
      "(${RVK_MMAP_RND_BITS_FILE}); above 28, AddressSanitizer of GCC 12 "
      "can hang in endless DEADLYSIGNAL reports, so the sanitizer build "
      "stops here. Fix: sudo sysctl vm.mmap_rnd_bits=28 (on the host, not "
      "in a container), then configure again.")
  endif()
endif()
