#include "snapshot.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "registry_keys.h"
#include "vendor_key.h"

namespace e2e {

const char* const kSentinels[5] = {
    TEST_VENDOR_STEM " Sentinel",
    "Software\\" TEST_VENDOR_STEM " Sentinel",
    "Software\\Microsoft\\" TEST_VENDOR_STEM " Sentinel",
    "Software\\Classes\\" TEST_VENDOR_STEM " Sentinel",
    "Software\\Policies\\" TEST_VENDOR_STEM " Sentinel",
};

namespace {

// Reads `key`'s values into `values`. Enumerates until the registry says
// there are no more, whatever count it gave before: another process may add
// or delete values meanwhile. A value whose data grew since the buffer was
// sized is read again; a key deleted meanwhile just ends the list.
void ReadValues(HKEY key, Values* values) {
  std::vector<wchar_t> name;
  std::vector<BYTE> data;
  // Sized to what the key holds, since every call moves the whole buffer.
  auto size = [&] {
    DWORD max_name = 0, max_data = 0;
    RegQueryInfoKeyW(key, /*lpClass=*/nullptr, /*lpcchClass=*/nullptr,
                     /*lpReserved=*/nullptr, /*lpcSubKeys=*/nullptr,
                     /*lpcbMaxSubKeyLen=*/nullptr, /*lpcbMaxClassLen=*/nullptr,
                     /*lpcValues=*/nullptr, &max_name, &max_data,
                     /*lpcbSecurityDescriptor=*/nullptr,
                     /*lpftLastWriteTime=*/nullptr);
    // The longest value name has 16383 characters.
    name.resize(std::min<size_t>(
        16384, std::max<size_t>(max_name + 2, name.size() * 2)));
    data.resize(std::max<size_t>(max_data + 2, data.size() * 2));
  };
  size();
  for (DWORD i = 0, retries = 0;;) {
    DWORD name_length = static_cast<DWORD>(name.size());
    DWORD data_length = static_cast<DWORD>(data.size());
    DWORD type = 0;
    const LONG result =
        RegEnumValueW(key, i, name.data(), &name_length,
                      /*lpReserved=*/nullptr, &type, data.data(), &data_length);
    if (result == ERROR_MORE_DATA && ++retries < 16) {  // it grew meanwhile
      size();
      continue;
    }
    if (result != ERROR_SUCCESS) break;
    (*values)[std::wstring(name.data(), name_length)] =
        Value{static_cast<uint32_t>(type),
              std::string(reinterpret_cast<char*>(data.data()), data_length)};
    ++i;
    retries = 0;
  }
}

// The names of `key`'s sub-keys, sorted, read as ReadValues reads values.
std::vector<std::wstring> ReadChildren(HKEY key) {
  std::vector<std::wstring> children;
  wchar_t name[512];  // key names have at most 255 characters
  for (DWORD i = 0;; ++i) {
    DWORD name_length = ARRAYSIZE(name);
    if (RegEnumKeyExW(key, i, name, &name_length, /*lpReserved=*/nullptr,
                      /*lpClass=*/nullptr, /*lpcchClass=*/nullptr,
                      /*lpftLastWriteTime=*/nullptr) != ERROR_SUCCESS) {
      break;
    }
    children.emplace_back(name, name_length);
  }
  std::sort(children.begin(), children.end());
  return children;
}

std::wstring Join(const std::wstring& path, const std::wstring& name) {
  return path.empty() ? name : path + L"\\" + name;
}

// Opens `path` below HKEY_CURRENT_USER (the root itself if empty) to read;
// ERROR_SUCCESS or why not. A link at the end is opened as itself.
LONG OpenToRead(const std::wstring& path, HKEY* key) {
  if (path.empty()) {
    *key = HKEY_CURRENT_USER;
    return ERROR_SUCCESS;
  }
  return RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), REG_OPTION_OPEN_LINK,
                       KEY_READ | kView, key);
}

void Close(HKEY key) {
  if (key != HKEY_CURRENT_USER) RegCloseKey(key);
}

void Capture(HKEY key, const std::wstring& path, Snapshot* snapshot) {
  ReadValues(key, &(*snapshot)[path]);
  for (const std::wstring& name : ReadChildren(key)) {
    const std::wstring child_path = Join(path, name);
    HKEY child;
    const LONG result = RegOpenKeyExW(key, name.c_str(), REG_OPTION_OPEN_LINK,
                                      KEY_READ | kView, &child);
    if (result == ERROR_SUCCESS) {
      Capture(child, child_path, snapshot);
      RegCloseKey(child);
    } else if (result == ERROR_ACCESS_DENIED) {
      (*snapshot)[child_path];  // there, but not ours to read
    }
    // Otherwise it went between the listing and the open.
  }
}

// HKEY_CURRENT_USER as it is now, and real time.
class ThisRegistry : public Surroundings {
 public:
  bool ReadKey(const std::wstring& path, Content* content) override {
    HKEY key;
    const LONG result = OpenToRead(path, &key);
    if (result == ERROR_ACCESS_DENIED) return true;
    if (result != ERROR_SUCCESS) return false;
    ReadValues(key, &content->values);
    content->children = ReadChildren(key);
    Close(key);
    return true;
  }

  bool ReadTree(const std::wstring& path, Snapshot* part) override {
    HKEY key;
    const LONG result = OpenToRead(path, &key);
    if (result == ERROR_ACCESS_DENIED) {
      (*part)[path];  // there, but not ours to read
      return true;
    }
    if (result != ERROR_SUCCESS) return false;
    Capture(key, path, part);
    Close(key);
    return true;
  }

  uint64_t NowMs() override { return GetTickCount64(); }
  void Sleep(uint32_t ms) override { ::Sleep(ms); }
};

}  // namespace

Snapshot TakeSnapshot() {
  Snapshot snapshot;
  Capture(HKEY_CURRENT_USER, L"", &snapshot);
  for (const char* sentinel : kSentinels) {
    const std::wstring path = Widen(sentinel);
    if (snapshot.count(path)) continue;
    // Opened by its path from the root, so that a link on the way (as
    // Software\Classes is on Windows) leads to it.
    HKEY key;
    if (OpenToRead(path, &key) == ERROR_SUCCESS) {
      Capture(key, path, &snapshot);
      Close(key);
    }
  }
  return snapshot;
}

Snapshot Without(Snapshot before, const std::vector<std::string>& gone) {
  std::vector<std::wstring> wide;
  for (const std::string& key : gone) wide.push_back(Widen(key));
  return Without(std::move(before), wide);
}

std::string UnexplainedDifferences(const Snapshot& expected,
                                   const Snapshot& actual,
                                   const std::vector<std::string>& owned) {
  static ThisRegistry registry;
  static Comparison comparison(&registry);
  std::vector<std::wstring> wide;
  for (const std::string& key : owned) wide.push_back(Widen(key));
  const Verdict verdict = comparison.Compare(expected, actual, wide);
  std::printf("%s", verdict.forgiven.c_str());
  std::fflush(stdout);
  return verdict.unexplained;
}

}  // namespace e2e
