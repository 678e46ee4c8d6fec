// The comparison of two snapshots of HKEY_CURRENT_USER, apart from the
// registry they were read from, so that it runs on any host.
//
// On a live Windows profile other processes write below HKEY_CURRENT_USER
// all the time (the shell, search, services, policy refresh), anywhere in
// the hive. So a snapshot holds all of it, and the comparison tells two
// kinds of key apart:
//   - the tests' own keys (the vendor tree, the look-alikes, the sentinels
//     below, ...), which nobody else writes: every difference there counts;
//   - everyone else's ("foreign" keys), where the program could do harm
//     only by deleting, and where a difference may be another process's
//     write. Such a difference counts unless another process is seen
//     writing in the place it is in (see Comparison::Compare).

#ifndef REMOVE_VENDOR_KEY_TESTS_E2E_COMPARISON_H_
#define REMOVE_VENDOR_KEY_TESTS_E2E_COMPARISON_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

struct Value {
  uint32_t type;
  std::string data;
  bool operator==(const Value& other) const {
    return type == other.type && data == other.data;
  }
};
using Values = std::map<std::wstring, Value>;     // by value name
using Snapshot = std::map<std::wstring, Values>;  // by key path

// What one key holds itself: its values and the names of its sub-keys.
struct Content {
  Values values;
  std::vector<std::wstring> children;  // sorted
  bool operator==(const Content& other) const {
    return values == other.values && children == other.children;
  }
};

// The registry as it is now, and a clock, as the comparison reads them:
// HKEY_CURRENT_USER and real time on Windows (snapshot.cpp), a scripted
// hive and a clock of its own in the host's tests.
class Surroundings {
 public:
  virtual ~Surroundings() = default;

  // Whether there is a key at `path` below HKEY_CURRENT_USER (the hive's
  // root if empty; a link at the end taken as itself). If there is, puts
  // its content in `content`, empty where the key is not ours to read.
  virtual bool ReadKey(const std::wstring& path, Content* content) = 0;

  // Whether there is a key at `path`, as ReadKey. If there is, puts it and
  // every key below it in `part` as a snapshot holds them.
  virtual bool ReadTree(const std::wstring& path, Snapshot* part) = 0;

  // Milliseconds since some fixed time, and a pause of `ms` of them.
  virtual uint64_t NowMs() = 0;
  virtual void Sleep(uint32_t ms) = 0;
};

// Less than 0, 0 or more than 0 as `a` sorts before `b`, is the same name
// letter case aside, or sorts after: on Windows as the registry compares
// names, elsewhere by the C library's upper case.
int CompareIgnoringCase(std::wstring_view a, std::wstring_view b);

// Whether `path` is `key` or below it, letter case aside.
bool IsAtOrBelow(const std::wstring& path, const std::wstring& key);

// `before` without the keys at or below each of `gone`.
Snapshot Without(Snapshot before, const std::vector<std::wstring>& gone);

// `text` in ASCII, with '?' for every other character: for messages.
std::string Narrow(const std::wstring& text);

// Where another process's writes are looked for, for a difference (see
// Comparison::Compare): the key at `path` with all below it, or, if not
// `subtree`, its values and its sub-keys' names, the tests' own left out.
struct Region {
  std::wstring path;
  bool subtree;
  // Letter case aside, as the registry tells keys apart.
  bool operator<(const Region& other) const {
    if (subtree != other.subtree) return subtree < other.subtree;
    return CompareIgnoringCase(path, other.path) < 0;
  }
};

// The outcome of one comparison.
struct Verdict {
  // The differences the program must answer for, in lines such as
  // "  missing key Software\X", "  unexpected key ..." and "  changed
  // values of ...", and a last line on why the foreign ones among them
  // were not forgiven; empty if there is none.
  std::string unexplained;
  // "forgiven: N difference(s) in places other processes write to: ..."
  // and a line break, or empty if nothing was forgiven.
  std::string forgiven;
};

// The longest a comparison watches for other writers: the build's watch
// limit (tools/lib/limits.sh), which only a hang reaches.
constexpr uint64_t kWatchLimitMs = RVK_WATCH_LIMIT_MS;

// Compares snapshots for the whole of a test run, remembering the places
// other processes were seen writing in.
class Comparison {
 public:
  explicit Comparison(Surroundings* surroundings)
      : surroundings_(*surroundings) {}

  // The differences between `expected` and `actual` (just taken, with
  // nothing of the tests' own running any more).
  //
  // A difference at or below one of `owned` always counts. Any other is
  // forgiven when another process is seen writing in its region: the
  // highest key at or above its place that holds none of `owned`, with all
  // below it; or, where its place holds some of `owned`, that place's
  // values and other sub-keys' names. The place of changed values is their
  // key; that of a key that came, the parent of the highest key that came
  // with it; that of a missing key, the highest key that went with it, so
  // that one missing directly in the hive's root or in Software is a region
  // of its own: only its coming back, or a change below it, excuses it,
  // never others' keys coming and going beside it. A key or value that
  // came, or a value that changed, is such a write, since the program only
  // deletes; otherwise the region is watched for a change from what
  // `actual` holds: for a couple of seconds and, where regions others write
  // are known, until they have been seen to change a few dozen times,
  // however long that takes, unless they do not change for a minute; at
  // most for kWatchLimitMs. Regions seen written
  // are remembered for the rest of the run. Waits only when a foreign
  // difference's region is not yet known.
  Verdict Compare(const Snapshot& expected, const Snapshot& actual,
                  const std::vector<std::wstring>& owned);

 private:
  bool RegionNow(const Region& region, const std::vector<std::wstring>& owned,
                 Snapshot* part);
  int Watch(const std::set<Region>& regions, const Snapshot& actual,
            const std::vector<std::wstring>& owned);

  Surroundings& surroundings_;
  // The regions seen written by other processes.
  std::set<Region> others_write_;
};

}  // namespace e2e

#endif  // REMOVE_VENDOR_KEY_TESTS_E2E_COMPARISON_H_
