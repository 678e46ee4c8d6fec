#include "snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <set>

#include "registry_keys.h"

namespace e2e {

const char* const kSentinels[5] = {
    "Pelmarith Sentinel",
    "Software\\Pelmarith Sentinel",
    "Software\\Microsoft\\Pelmarith Sentinel",
    "Software\\Classes\\Pelmarith Sentinel",
    "Software\\Policies\\Pelmarith Sentinel",
};

namespace {

// How long a foreign difference's place is watched for a change of its
// own, and how often it is looked at.
constexpr DWORD kWatchMs = 2500;
constexpr DWORD kPollMs = 50;

// What one key holds itself: its values and the names of its sub-keys.
struct Content {
  Values values;
  std::vector<std::wstring> children;  // sorted
  bool operator==(const Content& other) const {
    return values == other.values && children == other.children;
  }
};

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
    (*values)[std::wstring(name.data(), name_length)] = Value{
        type, std::string(reinterpret_cast<char*>(data.data()), data_length)};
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

std::wstring ParentOf(const std::wstring& path) {
  const size_t last = path.rfind(L'\\');
  return last == std::wstring::npos ? L"" : path.substr(0, last);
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

// `snapshot`'s content of the key at `path`; false if it holds no such key.
bool ContentIn(const Snapshot& snapshot, const std::wstring& path,
               Content* content) {
  auto key = snapshot.find(path);
  if (key == snapshot.end()) return false;
  content->values = key->second;
  // A key's sub-keys follow it in the map, each path starting with its own
  // and a backslash, the root's being every path without one.
  const std::wstring prefix = path.empty() ? L"" : path + L"\\";
  for (auto it = snapshot.lower_bound(prefix);
       it != snapshot.end() && it->first.compare(0, prefix.size(), prefix) == 0;
       ++it) {
    const std::wstring rest = it->first.substr(prefix.size());
    if (!rest.empty() && rest.find(L'\\') == std::wstring::npos) {
      content->children.push_back(rest);
    }
  }
  std::sort(content->children.begin(), content->children.end());
  return true;
}

// The registry's content of the key at `path` now; false if there is none.
bool ContentNow(const std::wstring& path, Content* content) {
  HKEY key;
  const LONG result = OpenToRead(path, &key);
  if (result == ERROR_ACCESS_DENIED) return true;
  if (result != ERROR_SUCCESS) return false;
  ReadValues(key, &content->values);
  content->children = ReadChildren(key);
  Close(key);
  return true;
}

std::wstring UpperCase(std::wstring path) {
  if (!path.empty()) {
    CharUpperBuffW(&path[0], static_cast<DWORD>(path.size()));
  }
  return path;
}

// The places seen to change on their own, for the rest of the run, by
// their paths in upper case.
std::set<std::wstring>& PlacesOthersWrite() {
  static std::set<std::wstring> places;
  return places;
}

// Watches each of `places` for up to kWatchMs for a change from what
// `actual` holds, and adds those that change to PlacesOthersWrite().
void Watch(const std::set<std::wstring>& places, const Snapshot& actual) {
  std::map<std::wstring, std::pair<bool, Content>> still;
  for (const std::wstring& place : places) {
    if (PlacesOthersWrite().count(UpperCase(place))) continue;
    auto& then = still[place];
    then.first = ContentIn(actual, place, &then.second);
  }
  const ULONGLONG deadline = GetTickCount64() + kWatchMs;
  while (!still.empty()) {
    for (auto it = still.begin(); it != still.end();) {
      Content now;
      const bool there = ContentNow(it->first, &now);
      if (there != it->second.first || !(now == it->second.second)) {
        PlacesOthersWrite().insert(UpperCase(it->first));
        it = still.erase(it);
      } else {
        ++it;
      }
    }
    if (still.empty() || GetTickCount64() >= deadline) break;
    Sleep(kPollMs);
  }
}

bool IsOwned(const std::wstring& path, const std::vector<std::string>& owned) {
  for (const std::string& key : owned) {
    if (IsAtOrBelow(path, Widen(key))) return true;
  }
  return false;
}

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

std::string UnexplainedDifferences(const Snapshot& expected,
                                   const Snapshot& actual,
                                   const std::vector<std::string>& owned) {
  // Each foreign difference with the place to watch for it: for a key that
  // went or came with its whole sub-tree, the parent of the sub-tree's top.
  struct Foreign {
    std::string line;
    std::wstring place;
  };
  std::string out;
  std::vector<Foreign> foreign;
  auto note = [&](const std::wstring& path, const std::string& line,
                  const std::wstring& place) {
    if (IsOwned(path, owned)) {
      out += line;
    } else {
      foreign.push_back({line, place});
    }
  };
  for (const auto& key : expected) {
    auto found = actual.find(key.first);
    if (found == actual.end()) {
      std::wstring top = key.first;
      while (!top.empty() && !ParentOf(top).empty() &&
             expected.count(ParentOf(top)) && !actual.count(ParentOf(top))) {
        top = ParentOf(top);
      }
      note(key.first, "  missing key " + Narrow(key.first) + "\n",
           ParentOf(top));
    } else if (!(found->second == key.second)) {
      note(key.first, "  changed values of " + Narrow(key.first) + "\n",
           key.first);
    }
  }
  for (const auto& key : actual) {
    if (expected.count(key.first)) continue;
    std::wstring top = key.first;
    while (!ParentOf(top).empty() && !expected.count(ParentOf(top))) {
      top = ParentOf(top);
    }
    note(key.first, "  unexpected key " + Narrow(key.first) + "\n",
         ParentOf(top));
  }
  if (foreign.empty()) return out;

  std::set<std::wstring> places;
  for (const Foreign& difference : foreign) places.insert(difference.place);
  Watch(places, actual);
  int forgiven = 0;
  std::set<std::wstring> forgiven_places;
  std::string unexplained;
  for (const Foreign& difference : foreign) {
    if (PlacesOthersWrite().count(UpperCase(difference.place))) {
      ++forgiven;
      forgiven_places.insert(difference.place);
    } else {
      unexplained += difference.line;
    }
  }
  if (forgiven > 0) {
    std::string list;
    int listed = 0;
    for (const std::wstring& place : forgiven_places) {
      if (++listed > 3) break;
      list += (list.empty() ? "" : ", ") +
              (place.empty() ? std::string("the hive's root") : Narrow(place));
    }
    if (forgiven_places.size() > 3) {
      list += " and " + std::to_string(forgiven_places.size() - 3) + " more";
    }
    std::printf(
        "forgiven: %d difference(s) in places that change on their own, so "
        "other processes write there: %s\n",
        forgiven, list.c_str());
  }
  std::fflush(stdout);
  if (!unexplained.empty()) {
    unexplained +=
        "  (outside the tests' own keys, in places that stayed still for " +
        std::to_string(kWatchMs / 1000.0).substr(0, 3) + " s after the run)\n";
  }
  return out + unexplained;
}

}  // namespace e2e
