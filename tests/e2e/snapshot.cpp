#include "snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "registry_keys.h"

namespace e2e {

const char* const kBusyKeys[2] = {"Software\\Microsoft", "Software\\Classes"};
const char kQuietKeyName[] = "Pelmarith Quiet";

namespace {

bool IsBusy(const std::wstring& path) {
  for (const char* busy : kBusyKeys) {
    if (CompareStringOrdinal(path.c_str(), -1, Widen(busy).c_str(), -1,
                             /*bIgnoreCase=*/TRUE) == CSTR_EQUAL) {
      return true;
    }
  }
  return false;
}

void Capture(HKEY key, const std::wstring& path, Snapshot* snapshot);

// Holds the busy key at `path` as a key alone, and its quiet key whole if
// there is one. The quiet key is opened by its path from the root, so that
// a busy key that is a link (as Software\Classes is on Windows) leads to it.
void CaptureBusy(const std::wstring& path, Snapshot* snapshot) {
  (*snapshot)[path];
  const std::wstring quiet_path = path + L"\\" + Widen(kQuietKeyName);
  HKEY quiet;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, quiet_path.c_str(), REG_OPTION_OPEN_LINK,
                    KEY_READ | kView, &quiet) == ERROR_SUCCESS) {
    Capture(quiet, quiet_path, snapshot);
    RegCloseKey(quiet);
  }
}

void Capture(HKEY key, const std::wstring& path, Snapshot* snapshot) {
  Values& values = (*snapshot)[path];
  DWORD sub_keys = 0, max_key = 0, value_count = 0, max_value_name = 0,
        max_data = 0;
  ASSERT_EQ(ERROR_SUCCESS,
            RegQueryInfoKeyW(key, /*lpClass=*/nullptr, /*lpcchClass=*/nullptr,
                             /*lpReserved=*/nullptr, &sub_keys, &max_key,
                             /*lpcbMaxClassLen=*/nullptr, &value_count,
                             &max_value_name, &max_data,
                             /*lpcbSecurityDescriptor=*/nullptr,
                             /*lpftLastWriteTime=*/nullptr))
      << Narrow(path);
  std::vector<wchar_t> name(std::max(max_key, max_value_name) + 2);
  std::vector<BYTE> data(max_data + 2);
  for (DWORD i = 0; i < value_count; ++i) {
    DWORD name_length = static_cast<DWORD>(name.size());
    DWORD data_length = static_cast<DWORD>(data.size());
    DWORD type = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumValueW(key, i, name.data(), &name_length,
                                           /*lpReserved=*/nullptr, &type,
                                           data.data(), &data_length))
        << Narrow(path);
    values[std::wstring(name.data(), name_length)] = Value{
        type, std::string(reinterpret_cast<char*>(data.data()), data_length)};
  }
  for (DWORD i = 0; i < sub_keys; ++i) {
    DWORD name_length = static_cast<DWORD>(name.size());
    ASSERT_EQ(ERROR_SUCCESS,
              RegEnumKeyExW(key, i, name.data(), &name_length,
                            /*lpReserved=*/nullptr, /*lpClass=*/nullptr,
                            /*lpcchClass=*/nullptr,
                            /*lpftLastWriteTime=*/nullptr))
        << Narrow(path);
    std::wstring child_name(name.data(), name_length);
    std::wstring child_path =
        path.empty() ? child_name : path + L"\\" + child_name;
    if (IsBusy(child_path)) {
      CaptureBusy(child_path, snapshot);
      continue;
    }
    HKEY child;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExW(key, child_name.c_str(), REG_OPTION_OPEN_LINK,
                            KEY_READ | kView, &child))
        << Narrow(child_path);
    Capture(child, child_path, snapshot);
    RegCloseKey(child);
  }
}

}  // namespace

Snapshot TakeSnapshot() {
  Snapshot snapshot;
  Capture(HKEY_CURRENT_USER, L"", &snapshot);
  return snapshot;
}

bool IsAtOrBelow(const std::wstring& path, const std::wstring& key) {
  if (path.size() < key.size()) return false;
  if (CompareStringOrdinal(path.c_str(), static_cast<int>(key.size()),
                           key.c_str(), static_cast<int>(key.size()),
                           /*bIgnoreCase=*/TRUE) != CSTR_EQUAL) {
    return false;
  }
  return path.size() == key.size() || path[key.size()] == L'\\';
}

Snapshot Without(Snapshot before, const std::vector<std::string>& gone) {
  for (const std::string& key : gone) {
    const std::wstring wide = Widen(key);
    for (auto it = before.begin(); it != before.end();) {
      it = IsAtOrBelow(it->first, wide) ? before.erase(it) : std::next(it);
    }
  }
  return before;
}

std::string Differences(const Snapshot& expected, const Snapshot& actual) {
  std::string out;
  for (const auto& key : expected) {
    auto found = actual.find(key.first);
    if (found == actual.end()) {
      out += "  missing key " + Narrow(key.first) + "\n";
    } else if (!(found->second == key.second)) {
      out += "  changed values of " + Narrow(key.first) + "\n";
    }
  }
  for (const auto& key : actual) {
    if (!expected.count(key.first)) {
      out += "  unexpected key " + Narrow(key.first) + "\n";
    }
  }
  return out;
}

}  // namespace e2e
