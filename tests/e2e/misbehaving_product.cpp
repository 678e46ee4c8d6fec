// A broken remove-vendor-key.exe for the tests of the driver's own harness
// (process_test.cpp): it changes nothing, and misbehaves as its one
// argument says, in a way the harness must report:
//
//   misbehaving_product quiet       prints nothing, exits with 0
//   misbehaving_product stdout      writes a line to standard output
//   misbehaving_product stderr      writes a line to standard error
//   misbehaving_product debugger    sends a line to its debugger
//   misbehaving_product exit-3      exits with 3
//   misbehaving_product overflow    overflows its stack, as a walk round a
//                                   cycle would
//   misbehaving_product bad-write   writes where no memory is
//   misbehaving_product leave-child starts a copy of itself that keeps its
//                                   output open until it is stopped, writes
//                                   "child PID" to standard output, and
//                                   exits with 0

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Goes `levels` levels deep, far more than any stack holds for the levels
// asked of it, opening a registry key at each, as the walk does. So the
// stack runs out inside a system call, where Wine, having reported the
// overflow, ends the process with exit code 0. The frame stays live across
// the call, so the compiler cannot make a loop of it.
int Overflow(int levels) {
  volatile char frame[64];
  frame[0] = static_cast<char>(levels);
  HKEY key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &key) ==
      ERROR_SUCCESS) {
    RegCloseKey(key);
  }
  if (levels == 0) return frame[0];
  return Overflow(levels - 1) + frame[0];
}

}  // namespace

int main(int argc, char** argv) {
  const char* how = argc > 1 ? argv[1] : "";
  if (std::strcmp(how, "quiet") == 0) return 0;
  if (std::strcmp(how, "stdout") == 0) {
    std::fputs("a line on standard output\n", stdout);
    return 0;
  }
  if (std::strcmp(how, "stderr") == 0) {
    std::fputs("a line on standard error\n", stderr);
    return 0;
  }
  if (std::strcmp(how, "debugger") == 0) {
    OutputDebugStringA("a line for the debugger\n");
    return 0;
  }
  if (std::strcmp(how, "exit-3") == 0) return 3;
  if (std::strcmp(how, "overflow") == 0) return Overflow(argc << 20);
  if (std::strcmp(how, "bad-write") == 0) {
    // An address that holds no memory, which the compiler cannot see is one.
    volatile std::uintptr_t nowhere = 16;
    *reinterpret_cast<volatile int*>(nowhere) = 1;
    return 0;
  }
  if (std::strcmp(how, "leave-child") == 0) {
    char line[MAX_PATH + 16];
    std::snprintf(line, sizeof(line), "\"%s\" hold-output", argv[0]);
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION child = {};
    if (!CreateProcessA(nullptr, line, nullptr, nullptr, /*inherit=*/TRUE, 0,
                        nullptr, nullptr, &startup, &child)) {
      return 2;
    }
    std::printf("child %lu\n", static_cast<unsigned long>(child.dwProcessId));
    return 0;
  }
  if (std::strcmp(how, "hold-output") == 0) {
    Sleep(INFINITE);
    return 0;
  }
  std::fprintf(stderr, "misbehaving_product: unknown way '%s'\n", how);
  return 2;
}
