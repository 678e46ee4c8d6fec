// Stands in for the processes that write below HKEY_CURRENT_USER on a live
// Windows profile (the shell, search, services, policy refresh): keeps
// creating, changing and deleting keys and values while the end-to-end
// tests run, in places no list names, chosen afresh on every run:
//   - a key of its own directly below the hive's root,
//   - one below Software,
//   - one deeper, below a key picked at random two levels below Software
//     (or less, where the registry has no such key),
// each named "Noise-" and random hex digits, which no test key is.
//
//   registry_noise STARTED STOP MILLISECONDS    (see helper_args.h)
//
// It prints its three keys on its standard output, one a line, and closes
// it; then it sets STARTED once it has made its first change. It removes
// its keys, the only ones it creates, when it stops. Its exit code is the
// number of changes it made.

#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include "helper_args.h"

namespace {

constexpr REGSAM kView = KEY_WOW64_64KEY;

unsigned state;

unsigned Random() {
  state = state * 1103515245u + 12345u;
  return state >> 8;
}

std::wstring RandomName() {
  wchar_t name[32];
  std::swprintf(name, 32, L"Noise-%04x%04x", Random() & 0xffff,
                Random() & 0xffff);
  return name;
}

// A sub-key of `path` picked at random, none of the tests' own ("Pelmarith
// ..."), none of another noise's, and none that is a link; empty if there
// is no such key.
std::wstring RandomChild(const std::wstring& path) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), /*ulOptions=*/0,
                    KEY_ENUMERATE_SUB_KEYS | kView, &key) != ERROR_SUCCESS) {
    return L"";
  }
  std::vector<std::wstring> children;
  wchar_t name[512];
  for (DWORD i = 0;; ++i) {
    DWORD length = ARRAYSIZE(name);
    if (RegEnumKeyExW(key, i, name, &length, /*lpReserved=*/nullptr,
                      /*lpClass=*/nullptr, /*lpcchClass=*/nullptr,
                      /*lpftLastWriteTime=*/nullptr) != ERROR_SUCCESS) {
      break;
    }
    const std::wstring child(name, length);
    if (_wcsnicmp(name, L"Pelmarith", 9) == 0 ||
        _wcsnicmp(name, L"Noise-", 6) == 0) {
      continue;
    }
    // A link's target would hold the noise where no snapshot looks.
    HKEY opened;
    if (RegOpenKeyExW(key, child.c_str(), REG_OPTION_OPEN_LINK,
                      KEY_QUERY_VALUE | kView, &opened) != ERROR_SUCCESS) {
      continue;
    }
    const bool is_link =
        RegQueryValueExW(opened, L"SymbolicLinkValue", /*lpReserved=*/nullptr,
                         /*lpType=*/nullptr, /*lpData=*/nullptr,
                         /*lpcbData=*/nullptr) == ERROR_SUCCESS;
    RegCloseKey(opened);
    if (!is_link) children.push_back(child);
  }
  RegCloseKey(key);
  return children.empty() ? L""
                          : path + L"\\" + children[Random() % children.size()];
}

// Creates `path`, with KEY_SET_VALUE, into `key`.
LONG Create(const std::wstring& path, HKEY* key) {
  return RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), /*Reserved=*/0,
                         /*lpClass=*/nullptr, REG_OPTION_NON_VOLATILE,
                         KEY_SET_VALUE | kView,
                         /*lpSecurityAttributes=*/nullptr, key,
                         /*lpdwDisposition=*/nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  e2e::HelperArgs args;
  if (!args.Parse(argc, argv)) return -1;
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  state = GetCurrentProcessId() ^ GetTickCount() ^ now.LowPart;

  std::wstring deep = L"Software";
  for (int level = 0; level < 2; ++level) {
    const std::wstring child = RandomChild(deep);
    if (child.empty()) break;
    deep = child;
  }
  std::vector<std::wstring> areas;
  for (const std::wstring& parent :
       {std::wstring(), std::wstring(L"Software"), deep}) {
    const std::wstring area =
        parent.empty() ? RandomName() : parent + L"\\" + RandomName();
    HKEY key;
    DWORD disposition = 0;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, area.c_str(), /*Reserved=*/0,
                        /*lpClass=*/nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE | kView, /*lpSecurityAttributes=*/nullptr,
                        &key, &disposition) != ERROR_SUCCESS) {
      continue;
    }
    RegCloseKey(key);
    if (disposition == REG_CREATED_NEW_KEY) areas.push_back(area);
  }
  std::string listing;
  for (const std::wstring& area : areas) {
    for (wchar_t c : area) listing += c < 0x80 ? static_cast<char>(c) : '?';
    listing += "\n";
  }
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD written;
  if (out && out != INVALID_HANDLE_VALUE) {
    WriteFile(out, listing.data(), static_cast<DWORD>(listing.size()), &written,
              /*lpOverlapped=*/nullptr);
    CloseHandle(out);
  }
  if (areas.empty()) return 0;

  int changes = 0;
  // A pseudo-random walk over a few dozen keys in each area, so that keys
  // come and go both directly below it and deeper down, and values change.
  while (args.KeepGoing(/*wait_ms=*/1)) {
    const unsigned pick = Random();
    wchar_t name[32];
    std::swprintf(name, 32, L"\\Noise%u%ls", pick / 4 % 8,
                  pick / 32 % 2 ? L"\\Sub" : L"");
    const std::wstring path = areas[pick % areas.size()] + name;
    LONG result;
    switch (pick / 64 % 4) {
      case 0:  // the key goes, with whatever is below it
        result = RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str());
        break;
      default: {  // the key comes, or a value of it is set or deleted
        HKEY key;
        result = Create(path, &key);
        if (result != ERROR_SUCCESS) break;
        const DWORD count = changes;
        result = pick / 256 % 3 == 0
                     ? RegDeleteValueW(key, L"Count")
                     : RegSetValueExW(key, L"Count", /*Reserved=*/0, REG_DWORD,
                                      reinterpret_cast<const BYTE*>(&count),
                                      sizeof(count));
        RegCloseKey(key);
        break;
      }
    }
    if (result == ERROR_SUCCESS && ++changes == 1) args.SetStarted();
  }
  for (const std::wstring& area : areas) {
    RegDeleteTreeW(HKEY_CURRENT_USER, area.c_str());  // the key included
  }
  return changes;
}
