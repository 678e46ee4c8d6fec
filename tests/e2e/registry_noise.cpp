// Stands in for the processes that write below HKEY_CURRENT_USER on a live
// Windows profile (the shell, search, services, policy refresh): keeps
// creating, changing and deleting keys and values while the end-to-end
// tests run, in places no list names, chosen afresh on every run:
//   - a key of its own directly below the hive's root,
//   - one below Software,
//   - one deeper, below a key picked at random two levels below Software
//     (or less, where the registry has no such key),
// each named "Noise-" and random hex digits, which no test key is. Where a
// pick cannot take a key (another process deleted it meanwhile, say), it
// picks again, so that there are three.
//
// With RVK_E2E_NOISE_IN naming a key below HKEY_CURRENT_USER, it also
// writes directly in that key: keys "Noise-<random>-<n>" come and go there
// (for the test that a busy place beside one of the tests' own keys does
// not excuse deleting it).
//
//   registry_noise STARTED STOP DRIVER MILLISECONDS    (see helper_args.h)
//
// It prints where it writes on its standard output, one place a line, and
// closes it, before its first change; then it sets STARTED once it has made
// that change. It removes its keys, the only ones it creates, when it
// stops. Its exit code is the number of changes it made.

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "helper_args.h"
#include "vendor_key.h"

namespace {

constexpr REGSAM kView = KEY_WOW64_64KEY;

// What the names of the tests' own keys begin with.
constexpr wchar_t kTestKeys[] = L"" TEST_VENDOR_STEM;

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

// A sub-key of `path` picked at random, none of the tests' own (all named
// after the vendor's stem), none of another noise's, and none that is a
// link; empty if there is no such key.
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
    if (_wcsnicmp(name, kTestKeys, ARRAYSIZE(kTestKeys) - 1) == 0 ||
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

// Where the noise writes: keys "<prefix><n>", and "<prefix><n>\\Sub", come
// and go in `key`, and values change in them. `own` when it created `key`
// itself, and so removes it in the end.
struct Area {
  std::wstring key;
  std::wstring prefix;
  bool own;
};

// Creates a new key "Noise-<random>" below `parent` (the root if empty);
// its path, or empty when it cannot.
std::wstring NewArea(const std::wstring& parent) {
  const std::wstring area =
      parent.empty() ? RandomName() : parent + L"\\" + RandomName();
  HKEY key;
  DWORD disposition = 0;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, area.c_str(), /*Reserved=*/0,
                      /*lpClass=*/nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_SET_VALUE | kView, /*lpSecurityAttributes=*/nullptr,
                      &key, &disposition) != ERROR_SUCCESS) {
    return L"";
  }
  RegCloseKey(key);
  return disposition == REG_CREATED_NEW_KEY ? area : L"";
}

}  // namespace

int main(int argc, char** argv) {
  e2e::HelperArgs args;
  if (!args.Parse(argc, argv)) return -1;
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  state = GetCurrentProcessId() ^ GetTickCount() ^ now.LowPart;

  // The root, Software, and a key picked at random up to two levels below
  // Software: each picked afresh until a key can be made there.
  std::vector<Area> areas;
  for (int level = 0; level < 3; ++level) {
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::wstring parent = level == 0 ? L"" : L"Software";
      for (int below = 0; level == 2 && below < 2; ++below) {
        const std::wstring child = RandomChild(parent);
        if (child.empty()) break;
        parent = child;
      }
      const std::wstring area = NewArea(parent);
      if (!area.empty()) {
        areas.push_back({area, L"Noise", /*own=*/true});
        break;
      }
    }
  }
  if (const char* in = std::getenv("RVK_E2E_NOISE_IN")) {
    const std::wstring key(in, in + std::strlen(in));
    areas.push_back({key, RandomName() + L"-", /*own=*/false});
  }
  std::string listing;
  for (const Area& area : areas) {
    const std::wstring place =
        area.own ? area.key : area.key + L"\\" + area.prefix + L"*";
    for (wchar_t c : place) listing += c < 0x80 ? static_cast<char>(c) : '?';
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
    std::swprintf(name, 32, L"%u%ls", pick / 4 % 8,
                  pick / 32 % 2 ? L"\\Sub" : L"");
    const Area& area = areas[pick % areas.size()];
    const std::wstring path = area.key + L"\\" + area.prefix + name;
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
  for (const Area& area : areas) {
    if (area.own) {
      RegDeleteTreeW(HKEY_CURRENT_USER, area.key.c_str());  // the key included
      continue;
    }
    for (int n = 0; n < 8; ++n) {
      const std::wstring key =
          area.key + L"\\" + area.prefix + std::to_wstring(n);
      RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
    }
  }
  return changes;
}
