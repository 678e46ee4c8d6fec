#include "snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <set>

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

// How long a foreign difference's place is watched for a change of its
// own, at least, and how often it is looked at. Where other writers are
// known, the watch goes on until they have been seen to write kGaugeWrites
// times elsewhere, so that a writer the machine starves is waited for;
// past kWatchLimitMs, only a hang would still be waited for.
constexpr DWORD kWatchMs = 2500;
constexpr DWORD kPollMs = 50;
constexpr int kGaugeWrites = 40;
constexpr DWORD kWatchLimitMs = 60000;
// How many of the places known to be others' serve as that gauge.
constexpr size_t kGauges = 8;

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

std::wstring UpperCase(std::wstring path) {
  if (!path.empty()) {
    CharUpperBuffW(&path[0], static_cast<DWORD>(path.size()));
  }
  return path;
}

bool IsOwned(const std::wstring& path, const std::vector<std::string>& owned) {
  for (const std::string& key : owned) {
    if (IsAtOrBelow(path, Widen(key))) return true;
  }
  return false;
}

// Whether the key at `path` is one of `owned`, or holds one below it.
bool HoldsOwned(const std::wstring& path,
                const std::vector<std::string>& owned) {
  if (path.empty()) return true;  // the root holds every key
  for (const std::string& key : owned) {
    if (IsAtOrBelow(Widen(key), path)) return true;
  }
  return false;
}

// Where another process's writes are looked for, for a difference in the
// place at `path`: the highest key at or above it that holds none of the
// tests' own keys, with all below it (other writers keep to their own
// trees); or, where the place holds some of the tests' keys (the root,
// Software, ...), that place alone: its values and its sub-keys' names,
// the tests' own left out.
struct Region {
  std::wstring path;
  bool subtree;
  std::wstring Id() const {
    return (subtree ? L"T:" : L"P:") + UpperCase(path);
  }
};

Region RegionOf(const std::wstring& place,
                const std::vector<std::string>& owned) {
  if (HoldsOwned(place, owned)) return {place, false};
  std::wstring top = place;
  while (!HoldsOwned(ParentOf(top), owned)) top = ParentOf(top);
  return {top, true};
}

// `snapshot`'s part that `region` covers, a place's sub-keys as keys without
// values; false if it holds no key at the region's path.
bool RegionIn(const Snapshot& snapshot, const Region& region,
              const std::vector<std::string>& owned, Snapshot* part) {
  if (!snapshot.count(region.path)) return false;
  if (region.subtree) {
    // As in ContentIn: the keys below follow, their paths starting with
    // this one's and a backslash.
    const std::wstring prefix = region.path.empty() ? L"" : region.path + L"\\";
    (*part)[region.path] = snapshot.at(region.path);
    for (auto it = snapshot.lower_bound(prefix);
         it != snapshot.end() &&
         it->first.compare(0, prefix.size(), prefix) == 0;
         ++it) {
      part->insert(*it);
    }
    return true;
  }
  Content content;
  ContentIn(snapshot, region.path, &content);
  (*part)[region.path] = content.values;
  for (const std::wstring& child : content.children) {
    const std::wstring path = Join(region.path, child);
    if (!IsOwned(path, owned)) (*part)[path];
  }
  return true;
}

// The registry's part that `region` covers now, as RegionIn; false if it
// holds no key at the region's path.
bool RegionNow(const Region& region, const std::vector<std::string>& owned,
               Snapshot* part) {
  HKEY key;
  const LONG result = OpenToRead(region.path, &key);
  if (result == ERROR_ACCESS_DENIED) return true;
  if (result != ERROR_SUCCESS) return false;
  if (region.subtree) {
    Capture(key, region.path, part);
  } else {
    ReadValues(key, &(*part)[region.path]);
    for (const std::wstring& child : ReadChildren(key)) {
      const std::wstring path = Join(region.path, child);
      if (!IsOwned(path, owned)) (*part)[path];
    }
  }
  Close(key);
  return true;
}

// The regions seen written by other processes, for the rest of the run, by
// their Id().
std::map<std::wstring, Region>& RegionsOthersWrite() {
  static std::map<std::wstring, Region> regions;
  return regions;
}

// Watches each of `regions` for a change from what `actual` holds, and
// notes those that change in RegionsOthersWrite(): for kWatchMs at least,
// then, while some are still unchanged, until the regions already known to
// be others' have been seen to change kGaugeWrites times (a starved writer
// writes late, not never), or kWatchLimitMs. Returns how many such changes
// it saw.
int Watch(const std::map<std::wstring, Region>& regions, const Snapshot& actual,
          const std::vector<std::string>& owned) {
  struct Watched {
    Region region;
    bool there;
    Snapshot part;
  };
  std::vector<Watched> still;
  for (const auto& region : regions) {
    if (RegionsOthersWrite().count(region.first)) continue;
    Watched watched{region.second, false, {}};
    watched.there = RegionIn(actual, region.second, owned, &watched.part);
    still.push_back(std::move(watched));
  }
  std::vector<Watched> gauges;
  for (const auto& known : RegionsOthersWrite()) {
    if (still.empty() || gauges.size() == kGauges) break;
    Watched gauge{known.second, false, {}};
    gauge.there = RegionNow(gauge.region, owned, &gauge.part);
    gauges.push_back(std::move(gauge));
  }
  int gauge_writes = 0;
  const ULONGLONG start = GetTickCount64();
  while (!still.empty()) {
    for (auto it = still.begin(); it != still.end();) {
      Snapshot now;
      const bool there = RegionNow(it->region, owned, &now);
      if (there != it->there || now != it->part) {
        RegionsOthersWrite().emplace(it->region.Id(), it->region);
        it = still.erase(it);
      } else {
        ++it;
      }
    }
    for (Watched& gauge : gauges) {
      Snapshot now;
      const bool there = RegionNow(gauge.region, owned, &now);
      if (there != gauge.there || now != gauge.part) {
        ++gauge_writes;
        gauge.there = there;
        gauge.part = std::move(now);
      }
    }
    const ULONGLONG elapsed = GetTickCount64() - start;
    if (still.empty() || elapsed >= kWatchLimitMs ||
        (elapsed >= kWatchMs &&
         (gauges.empty() || gauge_writes >= kGaugeWrites))) {
      break;
    }
    Sleep(kPollMs);
  }
  return gauge_writes;
}

// Whether `actual` holds a value that `expected` does not, or with other
// data: a write, which the program never makes.
bool AddsOrChangesValues(const Values& expected, const Values& actual) {
  for (const auto& value : actual) {
    auto found = expected.find(value.first);
    if (found == expected.end() || !(found->second == value.second)) {
      return true;
    }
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
  // Each foreign difference with the region it is in (see RegionOf): for a
  // key that went or came with its whole sub-tree, that of the parent of
  // the sub-tree's top.
  struct Foreign {
    std::string line;
    Region region;
  };
  std::string out;
  std::vector<Foreign> foreign;
  // A write (a key or a value that came, a value changed) is never the
  // program's, which only deletes: its region is others' from now on.
  auto note = [&](const std::wstring& path, const std::string& line,
                  const std::wstring& place, bool write) {
    if (IsOwned(path, owned)) {
      out += line;
      return;
    }
    const Region region = RegionOf(place, owned);
    if (write) RegionsOthersWrite().emplace(region.Id(), region);
    foreign.push_back({line, region});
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
           ParentOf(top), /*write=*/false);
    } else if (!(found->second == key.second)) {
      note(key.first, "  changed values of " + Narrow(key.first) + "\n",
           key.first, AddsOrChangesValues(key.second, found->second));
    }
  }
  for (const auto& key : actual) {
    if (expected.count(key.first)) continue;
    std::wstring top = key.first;
    while (!ParentOf(top).empty() && !expected.count(ParentOf(top))) {
      top = ParentOf(top);
    }
    note(key.first, "  unexpected key " + Narrow(key.first) + "\n",
         ParentOf(top), /*write=*/true);
  }
  if (foreign.empty()) return out;

  std::map<std::wstring, Region> regions;
  for (const Foreign& difference : foreign) {
    regions.emplace(difference.region.Id(), difference.region);
  }
  const int gauge_writes = Watch(regions, actual, owned);
  int forgiven = 0;
  std::set<std::wstring> forgiven_regions;
  std::string unexplained;
  for (const Foreign& difference : foreign) {
    if (RegionsOthersWrite().count(difference.region.Id())) {
      ++forgiven;
      const Region& region = difference.region;
      forgiven_regions.insert(
          (region.path.empty() ? L"the hive's root" : region.path) +
          (region.subtree ? L" and below" : L""));
    } else {
      unexplained += difference.line;
    }
  }
  if (forgiven > 0) {
    std::string list;
    int listed = 0;
    for (const std::wstring& region : forgiven_regions) {
      if (++listed > 3) break;
      list += (list.empty() ? "" : ", ") + Narrow(region);
    }
    if (forgiven_regions.size() > 3) {
      list += " and " + std::to_string(forgiven_regions.size() - 3) + " more";
    }
    std::printf(
        "forgiven: %d difference(s) in places other processes write to: %s\n",
        forgiven, list.c_str());
  }
  std::fflush(stdout);
  if (!unexplained.empty()) {
    unexplained +=
        "  (outside the tests' own keys, in places no other process was seen "
        "to write to in the run, nor in " +
        std::to_string(kWatchMs / 1000.0).substr(0, 3) +
        " s or more after it, while others wrote " +
        std::to_string(gauge_writes) + " times elsewhere)\n";
  }
  return out + unexplained;
}

}  // namespace e2e
