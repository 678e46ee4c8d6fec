// Stands in for the processes that write below HKEY_CURRENT_USER on a live
// Windows profile (the shell, search, services): keeps creating, changing
// and deleting keys and values below Software\Microsoft and Software\Classes
// while the end-to-end tests run.
//
//   registry_noise STARTED STOP MILLISECONDS    (see helper_args.h)
//
// It sets STARTED once it has made its first change. It only touches keys
// of its own, as Windows' processes keep to theirs. Its exit code is the
// number of changes it made.

#include <windows.h>

#include <cstdio>

#include "helper_args.h"

namespace {

const char* const kAreas[] = {"Software\\Microsoft\\Noise ",
                              "Software\\Classes\\.noise"};

}  // namespace

int main(int argc, char** argv) {
  e2e::HelperArgs args;
  if (!args.Parse(argc, argv)) return -1;
  int changes = 0;
  // A small pseudo-random walk over a few dozen keys, so that keys come and
  // go both directly below the busy keys and deeper down.
  unsigned state = GetCurrentProcessId();
  while (args.KeepGoing(/*wait_ms=*/1)) {
    state = state * 1103515245u + 12345u;
    const unsigned pick = state >> 8;
    char path[128];
    std::snprintf(path, sizeof(path), "%s%u%s", kAreas[pick % 2], pick / 2 % 8,
                  pick / 16 % 2 ? "\\Sub" : "");
    LONG result;
    switch (pick / 32 % 4) {
      case 0:  // the key goes, with whatever is below it
        result = RegDeleteTreeA(HKEY_CURRENT_USER, path);
        break;
      default: {  // the key comes, or a value of it is set or deleted
        HKEY key;
        result = RegCreateKeyExA(HKEY_CURRENT_USER, path, /*Reserved=*/0,
                                 /*lpClass=*/nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_SET_VALUE | KEY_WOW64_64KEY,
                                 /*lpSecurityAttributes=*/nullptr, &key,
                                 /*lpdwDisposition=*/nullptr);
        if (result != ERROR_SUCCESS) break;
        const DWORD count = changes;
        result = pick / 128 % 3 == 0
                     ? RegDeleteValueA(key, "Count")
                     : RegSetValueExA(key, "Count", /*Reserved=*/0, REG_DWORD,
                                      reinterpret_cast<const BYTE*>(&count),
                                      sizeof(count));
        RegCloseKey(key);
        break;
      }
    }
    if (result == ERROR_SUCCESS && ++changes == 1) args.SetStarted();
  }
  return changes;
}
