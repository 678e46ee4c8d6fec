// The other process of the concurrent end-to-end test: keeps creating keys
// and setting values inside the vendor tree while the program removes it.
//
//   registry_writer STARTED STOP MILLISECONDS
//
// STARTED and STOP are inherited event handles, in decimal. It sets STARTED
// once its first key is written, and stops when STOP is set or after
// MILLISECONDS, whichever comes first: the program may keep finding new keys
// for as long as it runs. Failures are expected (a parent may vanish under it)
// and ignored. Its exit code is the number of keys it wrote.

#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

HANDLE HandleArgument(const char* text) {
  return reinterpret_cast<HANDLE>(
      static_cast<ULONG_PTR>(std::strtoull(text, nullptr, 10)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return -1;
  HANDLE started = HandleArgument(argv[1]);
  HANDLE stop = HandleArgument(argv[2]);
  const ULONGLONG deadline =
      GetTickCount64() + std::strtoull(argv[3], nullptr, 10);
  int written = 0;
  for (unsigned i = 0; WaitForSingleObject(stop, 0) == WAIT_TIMEOUT &&
                       GetTickCount64() < deadline;
       ++i) {
    // Deep in the tree the test builds (k0..k9 on each level), and new.
    char path[128];
    std::snprintf(path, sizeof(path),
                  "Software\\Pelmarith, Inc.\\k%u\\k%u\\writer %u", i % 10,
                  i / 10 % 10, i);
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
    if (++written == 1) SetEvent(started);
  }
  return written;
}
