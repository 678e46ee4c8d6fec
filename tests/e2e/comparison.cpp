#include "comparison.h"

#include <algorithm>
#include <iterator>

#ifdef _WIN32
// For CompareStringOrdinal alone: everything else here is the same on
// every host.
#include <windows.h>
#else
#include <cwctype>
#endif

namespace e2e {

namespace {

// How long a foreign difference's region is watched for a change, at
// least, and how often it is looked at. Where other writers are known, the
// watch goes on until they have been seen to write kGaugeWrites times
// elsewhere: a machine that starves the region's writer starves them too,
// so the watch waits for a starved writer as long as that takes, and no
// fixed time ends it. They have stopped, not slowed, once none of them has
// written for kGaugeStallMs: a starved registry_noise was once seen to
// leave one of its places untouched for the 2.5 s a watch then lasted, and
// a minute is many times that. Past kWatchLimitMs, only a hang would still
// be waited for.
constexpr uint64_t kWatchMs = 2500;
constexpr uint32_t kPollMs = 50;
constexpr int kGaugeWrites = 40;
constexpr uint64_t kGaugeStallMs = 60 * 1000;
// How many of the regions known to be others' serve as that gauge.
constexpr size_t kGauges = 8;

std::wstring Join(const std::wstring& path, const std::wstring& name) {
  return path.empty() ? name : path + L"\\" + name;
}

std::wstring ParentOf(const std::wstring& path) {
  const size_t last = path.rfind(L'\\');
  return last == std::wstring::npos ? L"" : path.substr(0, last);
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

bool IsOwned(const std::wstring& path, const std::vector<std::wstring>& owned) {
  for (const std::wstring& key : owned) {
    if (IsAtOrBelow(path, key)) return true;
  }
  return false;
}

// Whether the key at `path` is one of `owned`, or holds one below it.
bool HoldsOwned(const std::wstring& path,
                const std::vector<std::wstring>& owned) {
  if (path.empty()) return true;  // the root holds every key
  for (const std::wstring& key : owned) {
    if (IsAtOrBelow(key, path)) return true;
  }
  return false;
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

// The region of a difference whose place is the key at `place`.
Region RegionOf(const std::wstring& place,
                const std::vector<std::wstring>& owned) {
  if (HoldsOwned(place, owned)) return {place, false};
  std::wstring top = place;
  while (!HoldsOwned(ParentOf(top), owned)) top = ParentOf(top);
  return {top, true};
}

// `snapshot`'s part that `region` covers, a place's sub-keys as keys
// without values; false if it holds no key at the region's path.
bool RegionIn(const Snapshot& snapshot, const Region& region,
              const std::vector<std::wstring>& owned, Snapshot* part) {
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

}  // namespace

int CompareIgnoringCase(std::wstring_view a, std::wstring_view b) {
#ifdef _WIN32
  // CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN: 1, 2 or 3.
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()),
                              /*bIgnoreCase=*/TRUE) -
         CSTR_EQUAL;
#else
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    const std::wint_t x = std::towupper(a[i]), y = std::towupper(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
#endif
}

bool IsAtOrBelow(const std::wstring& path, const std::wstring& key) {
  if (path.size() < key.size()) return false;
  if (CompareIgnoringCase(std::wstring_view(path).substr(0, key.size()), key) !=
      0) {
    return false;
  }
  return path.size() == key.size() || path[key.size()] == L'\\';
}

Snapshot Without(Snapshot before, const std::vector<std::wstring>& gone) {
  for (const std::wstring& key : gone) {
    for (auto it = before.begin(); it != before.end();) {
      it = IsAtOrBelow(it->first, key) ? before.erase(it) : std::next(it);
    }
  }
  return before;
}

std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) {
    out += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return out;
}

bool Comparison::RegionNow(const Region& region,
                           const std::vector<std::wstring>& owned,
                           Snapshot* part) {
  if (region.subtree) return surroundings_.ReadTree(region.path, part);
  Content content;
  if (!surroundings_.ReadKey(region.path, &content)) return false;
  (*part)[region.path] = content.values;
  for (const std::wstring& child : content.children) {
    const std::wstring path = Join(region.path, child);
    if (!IsOwned(path, owned)) (*part)[path];
  }
  return true;
}

// Watches each of `regions` for a change from what `actual` holds, and
// notes those that change in others_write_, for as long as Compare says.
// Returns how many changes it saw in the regions known before (the gauge).
int Comparison::Watch(const std::set<Region>& regions, const Snapshot& actual,
                      const std::vector<std::wstring>& owned) {
  struct Watched {
    Region region;
    bool there;
    Snapshot part;
  };
  std::vector<Watched> still;
  for (const Region& region : regions) {
    if (others_write_.count(region)) continue;
    Watched watched{region, false, {}};
    watched.there = RegionIn(actual, region, owned, &watched.part);
    still.push_back(std::move(watched));
  }
  std::vector<Watched> gauges;
  for (const Region& known : others_write_) {
    if (still.empty() || gauges.size() == kGauges) break;
    Watched gauge{known, false, {}};
    gauge.there = RegionNow(gauge.region, owned, &gauge.part);
    gauges.push_back(std::move(gauge));
  }
  int gauge_writes = 0;
  const uint64_t start = surroundings_.NowMs();
  uint64_t last_gauge_write = start;
  while (!still.empty()) {
    for (auto it = still.begin(); it != still.end();) {
      Snapshot now;
      const bool there = RegionNow(it->region, owned, &now);
      if (there != it->there || now != it->part) {
        others_write_.insert(it->region);
        it = still.erase(it);
      } else {
        ++it;
      }
    }
    const uint64_t now_ms = surroundings_.NowMs();
    for (Watched& gauge : gauges) {
      Snapshot now;
      const bool there = RegionNow(gauge.region, owned, &now);
      if (there != gauge.there || now != gauge.part) {
        ++gauge_writes;
        last_gauge_write = now_ms;
        gauge.there = there;
        gauge.part = std::move(now);
      }
    }
    const uint64_t elapsed = now_ms - start;
    if (still.empty() || elapsed >= kWatchLimitMs) break;
    if (gauges.empty() || gauge_writes >= kGaugeWrites) {
      if (elapsed >= kWatchMs) break;
    } else if (now_ms - last_gauge_write >= kGaugeStallMs) {
      break;  // the known writers stopped
    }
    surroundings_.Sleep(kPollMs);
  }
  return gauge_writes;
}

Verdict Comparison::Compare(const Snapshot& expected, const Snapshot& actual,
                            const std::vector<std::wstring>& owned) {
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
    if (write) others_write_.insert(region);
    foreign.push_back({line, region});
  };
  for (const auto& key : expected) {
    auto found = actual.find(key.first);
    if (found == actual.end()) {
      // Gone with its whole sub-tree: the place is the sub-tree's top, not
      // its parent, so that others' keys coming and going beside it in a
      // key that holds the tests' own (the root, Software) excuse nothing.
      std::wstring top = key.first;
      while (!top.empty() && !ParentOf(top).empty() &&
             expected.count(ParentOf(top)) && !actual.count(ParentOf(top))) {
        top = ParentOf(top);
      }
      note(key.first, "  missing key " + Narrow(key.first) + "\n", top,
           /*write=*/false);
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
  Verdict verdict;
  if (foreign.empty()) {
    verdict.unexplained = out;
    return verdict;
  }

  std::set<Region> regions;
  for (const Foreign& difference : foreign) {
    regions.insert(difference.region);
  }
  const int gauge_writes = Watch(regions, actual, owned);
  int forgiven = 0;
  std::set<std::wstring> forgiven_regions;
  std::string unexplained;
  for (const Foreign& difference : foreign) {
    if (others_write_.count(difference.region)) {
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
    verdict.forgiven =
        "forgiven: " + std::to_string(forgiven) +
        " difference(s) in places other processes write to: " + list + "\n";
  }
  if (!unexplained.empty()) {
    unexplained +=
        "  (outside the tests' own keys, in places no other process was seen "
        "to write to in the run, nor in " +
        std::to_string(kWatchMs / 1000.0).substr(0, 3) +
        " s or more after it, while others wrote " +
        std::to_string(gauge_writes) + " times elsewhere)\n";
  }
  verdict.unexplained = out + unexplained;
  return verdict;
}

}  // namespace e2e
