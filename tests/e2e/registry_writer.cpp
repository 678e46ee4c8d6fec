// The other process of the concurrent end-to-end test: keeps creating keys
// and setting values inside the vendor tree while the program removes it.
//
//   registry_writer STARTED STOP DRIVER MILLISECONDS    (see helper_args.h)
//
// It sets STARTED once its first key is written: the program may keep
// finding new keys for as long as it runs. Failures are expected (a parent may
// vanish under it) and ignored. Its exit code is the number of keys it wrote.

#include <windows.h>

#include <cstdio>

#include "helper_args.h"
#include "vendor_key.h"

int main(int argc, char** argv) {
  e2e::HelperArgs args;
  if (!args.Parse(argc, argv)) return -1;
  int written = 0;
  for (unsigned i = 0; args.KeepGoing(/*wait_ms=*/0); ++i) {
    // Deep in the tree the test builds (k0..k9 on each level), and new.
    char path[128];
    std::snprintf(path, sizeof(path), TEST_VENDOR_KEY "\\k%u\\k%u\\writer %u",
                  i % 10, i / 10 % 10, i);
    HKEY key;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, path, /*Reserved=*/0,
                        /*lpClass=*/nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE | KEY_WOW64_64KEY,
                        /*lpSecurityAttributes=*/nullptr, &key,
                        /*lpdwDisposition=*/nullptr) != ERROR_SUCCESS) {
      continue;
    }
    const char data[] = "written while the tree was being removed";
    RegSetValueExA(key, "Written", /*Reserved=*/0, REG_SZ,
                   reinterpret_cast<const BYTE*>(data), sizeof(data));
    RegCloseKey(key);
    if (++written == 1) args.SetStarted();
  }
  return written;
}
