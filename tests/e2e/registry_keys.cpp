/*
 * Builds and removes the registry trees the end-to-end tests use under HKEY_CURRENT_USER. A path
 * is split at backslashes and created one level at a time through CreateKey, which reports any
 * failure to the running test instead of returning it. AddKey gives each new key a "Name" value
 * holding its own path, and AddLink makes the last level a symbolic link to a path in the user's
 * hive. DeleteTestTree removes a tree depth first, opening links as links so that no delete passes
 * through one.
 */
#include "registry_keys.h"

#include <gtest/gtest.h>

#include <vector>

#include "comparison.h"
#include "security.h"

// The registry's own delete, for a symbolic link as such: RegDeleteKey
// would follow it.
extern "C" LONG NTAPI NtDeleteKey(HANDLE key);

namespace e2e {

std::wstring Widen(const std::string& text) {
  // The first call only measures the converted length in the ANSI code page, and the second fills
  // a string of that length.
  int length = MultiByteToWideChar(CP_ACP, 0, text.data(),
                                   static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(length, L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                      &wide[0], length);
  return wide;
}

HKEY CreateKey(HKEY parent, const std::wstring& name, DWORD options) {
  HKEY key = nullptr;
  LONG result = RegCreateKeyExW(
      parent, name.c_str(), /*Reserved=*/0, /*lpClass=*/nullptr,
      REG_OPTION_NON_VOLATILE | options, KEY_ALL_ACCESS | kView,
      /*lpSecurityAttributes=*/nullptr, &key, /*lpdwDisposition=*/nullptr);
  // A failed create is a non-fatal failure of the running test that names the key.
  EXPECT_EQ(ERROR_SUCCESS, result) << Narrow(name);
  return key;
}

HKEY CreateKey(HKEY parent, const std::string& name) {
  return CreateKey(parent, Widen(name));
}

void SetValue(HKEY key, const char* name, DWORD type, const std::string& data) {
  EXPECT_EQ(ERROR_SUCCESS,
            RegSetValueExA(key, name, /*Reserved=*/0, type,
                           reinterpret_cast<const BYTE*>(data.data()),
                           static_cast<DWORD>(data.size())));
}

// `options` go only to the last level, so REG_OPTION_CREATE_LINK makes only the leaf a link. For
// "A\\B", A is created under root, then B under A with the options, then A is closed and B
// returned. The root is never closed, and the caller closes the result.
HKEY OpenNewKey(HKEY root, const std::wstring& path, DWORD options) {
  HKEY key = root;
  std::wstring::size_type start = 0;
  for (;;) {
    std::wstring::size_type end = path.find(L'\\', start);
    HKEY child = CreateKey(key, path.substr(start, end - start),
                           end == std::wstring::npos ? options : 0);
    if (key != root) RegCloseKey(key);
    key = child;
    if (end == std::wstring::npos) return key;
    start = end + 1;
  }
}

void AddKey(const std::wstring& path) {
  HKEY key = OpenNewKey(HKEY_CURRENT_USER, path);
  // The data includes the terminating null, as REG_SZ data should.
  SetValue(key, "Name", REG_SZ, Narrow(path) + std::string(1, '\0'));
  RegCloseKey(key);
}

void AddKey(const std::string& path) { AddKey(Widen(path)); }

void AddLink(const std::string& path, const std::string& target) {
  HKEY link =
      OpenNewKey(HKEY_CURRENT_USER, Widen(path), REG_OPTION_CREATE_LINK);
  // A link holds a kernel path, so the target is written under \Registry\User and the user's SID.
  // An empty target links to the hive's root.
  std::wstring to = L"\\Registry\\User\\" + UserSid();
  if (!target.empty()) to += L"\\" + Widen(target);
  // REG_LINK data is the wide path without a terminating null, sized in bytes.
  EXPECT_EQ(ERROR_SUCCESS,
            RegSetValueExW(link, L"SymbolicLinkValue", /*Reserved=*/0, REG_LINK,
                           reinterpret_cast<const BYTE*>(to.data()),
                           static_cast<DWORD>(to.size() * sizeof(wchar_t))));
  RegCloseKey(link);
}

bool DeleteTestTree(HKEY parent, const std::wstring& name) {
  HKEY key;
  // REG_OPTION_OPEN_LINK opens a link itself, not its target. A key that cannot be opened gives
  // false.
  if (RegOpenKeyExW(parent, name.c_str(), REG_OPTION_OPEN_LINK,
                    KEY_READ | DELETE | kView, &key) != ERROR_SUCCESS) {
    return false;
  }
  std::vector<std::wstring> children;
  wchar_t child[512];
  // All names are gathered first, since deleting keys while enumerating by index would shift the
  // indexes.
  for (DWORD i = 0;; ++i) {
    DWORD length = 512;
    if (RegEnumKeyExW(key, i, child, &length, /*lpReserved=*/nullptr,
                      /*lpClass=*/nullptr, /*lpcchClass=*/nullptr,
                      /*lpftLastWriteTime=*/nullptr) != ERROR_SUCCESS) {
      break;
    }
    children.emplace_back(child, length);
  }
  // Subkeys go first because a key that still has subkeys cannot be deleted.
  for (const std::wstring& each : children) DeleteTestTree(key, each);
  NtDeleteKey(key);
  RegCloseKey(key);
  return true;
}

}  // namespace e2e
