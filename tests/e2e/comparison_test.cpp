// The end-to-end comparison (tests/e2e/comparison.h) on a scripted hive
// with a clock of its own: which differences count, which it forgives
// because another process was seen writing, and how long it watches; no
// registry, no real time.

#include "comparison.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <utility>

namespace e2e {
namespace {

// A change to a hive: one the program made, or another process.
struct Change {
  enum Kind { kDeleteKey, kAddKey, kToggleKey, kSetValue, kDeleteValue };
  Kind kind;
  const wchar_t* path;
  const wchar_t* value =
      L"";  // the value's name, for kSetValue and kDeleteValue
};

// Applies `change` to `hive` as the registry would: a key goes with all
// below it, and comes with any parent it lacks; each value set gets data
// it never had before.
void Apply(const Change& change, Snapshot* hive) {
  static uint32_t serial = 0;
  const std::wstring path = change.path;
  Change::Kind kind = change.kind;
  if (kind == Change::kToggleKey) {
    kind = hive->count(path) ? Change::kDeleteKey : Change::kAddKey;
  }
  switch (kind) {
    case Change::kDeleteKey:
      for (auto it = hive->begin(); it != hive->end();) {
        const bool below = it->first.size() > path.size() &&
                           it->first.compare(0, path.size(), path) == 0 &&
                           it->first[path.size()] == L'\\';
        it = it->first == path || below ? hive->erase(it) : std::next(it);
      }
      break;
    case Change::kAddKey:
      for (size_t end = path.find(L'\\'); end != std::wstring::npos;
           end = path.find(L'\\', end + 1)) {
        (*hive)[path.substr(0, end)];
      }
      (*hive)[path];
      break;
    case Change::kSetValue:
      (*hive)[path][change.value] = Value{1, std::to_string(++serial)};
      break;
    case Change::kDeleteValue:
      (*hive)[path].erase(change.value);
      break;
    case Change::kToggleKey:
      break;
  }
}

constexpr uint64_t kForever = std::numeric_limits<uint64_t>::max();

// A hive that other processes change on a schedule, and a clock that moves
// only while the comparison sleeps.
class ScriptedHive : public Surroundings {
 public:
  explicit ScriptedHive(Snapshot keys) : keys_(std::move(keys)) {}

  // The hive as the next run left it.
  void Reset(Snapshot keys) { keys_ = std::move(keys); }

  // Applies `change` at `at_ms` on the clock, and again every `every_ms`
  // after, if that is not 0, until `until_ms`.
  void Schedule(uint64_t at_ms, uint64_t every_ms, Change change,
                uint64_t until_ms = kForever) {
    events_.push_back({at_ms, every_ms, until_ms, change});
  }

  bool ReadKey(const std::wstring& path, Content* content) override {
    auto key = keys_.find(path);
    if (key == keys_.end()) return false;
    content->values = key->second;
    for (const auto& other : keys_) {
      const size_t last = other.first.rfind(L'\\');
      const std::wstring parent =
          last == std::wstring::npos ? L"" : other.first.substr(0, last);
      if (!other.first.empty() && parent == path) {
        content->children.push_back(
            other.first.substr(last == std::wstring::npos ? 0 : last + 1));
      }
    }
    std::sort(content->children.begin(), content->children.end());
    return true;
  }

  bool ReadTree(const std::wstring& path, Snapshot* part) override {
    if (!keys_.count(path)) return false;
    for (const auto& other : keys_) {
      if (path.empty() || other.first == path ||
          other.first.rfind(path + L"\\", 0) == 0) {
        part->insert(other);
      }
    }
    return true;
  }

  uint64_t NowMs() override { return now_; }

  void Sleep(uint32_t ms) override {
    now_ += ms;
    for (Event& event : events_) {
      while (event.at_ms <= now_ && event.at_ms <= event.until_ms) {
        Apply(event.change, &keys_);
        event.at_ms = event.every_ms ? event.at_ms + event.every_ms : kForever;
      }
    }
    // A watch that never ends fails here, rather than at ctest's limit.
    if (now_ > 24 * 3600 * 1000ull) {
      throw std::runtime_error("still watching after a day on the clock");
    }
  }

 private:
  struct Event {
    uint64_t at_ms;
    uint64_t every_ms;
    uint64_t until_ms;
    Change change;
  };
  Snapshot keys_;
  std::vector<Event> events_;
  uint64_t now_ = 0;
};

const wchar_t kVendorKey[] = L"Software\\Ours, Inc.";

// The tests' own keys: the vendor key and a sentinel below Software and at
// the root.
std::vector<std::wstring> Owned() {
  return {kVendorKey, L"Software\\Ours Sentinel", L"Ours Sentinel"};
}

// A hive with the tests' keys, other vendors' beside them (one with a
// look-alike name), and a tree another process is busy in.
Snapshot Hive() {
  const Value name{1, "x"};
  return {
      {L"", {}},
      {L"Ours Sentinel", {{L"Name", name}}},
      {L"Ours Sentinel\\Child", {{L"Name", name}}},
      {L"Other Root", {{L"Name", name}}},
      {L"Software", {{L"Shared", name}}},
      {kVendorKey, {{L"Name", name}}},
      {L"Software\\Ours, Inc.\\A", {{L"Name", name}}},
      {L"Software\\Ours Sentinel", {{L"Name", name}}},
      {L"Software\\Ours Sentinel\\Child", {{L"Name", name}}},
      {L"Software\\Other Vendor", {{L"Version", name}}},
      {L"Software\\Other Vendor\\Settings", {{L"A", name}, {L"B", name}}},
      {L"Software\\Other Vendor2", {{L"Name", name}}},
      {L"Software\\Busy", {}},
      {L"Software\\Busy\\Cache", {{L"Count", name}}},
  };
}

// A run of the program: what it was to delete, what the hive went through
// between the snapshots (the program's doing or others'), what others do
// once it is over, and the line the comparison must count (nullptr: it
// must forgive every difference).
struct Scenario {
  const char* name;
  std::vector<std::wstring> gone;
  std::vector<Change> during;
  std::vector<Change> after;  // one every 100 ms, in turn, over and over
  const char* counted;
};

void PrintTo(const Scenario& run, std::ostream* out) { *out << run.name; }

// Compares the hive before `run`, less its `gone`, with the hive after it,
// while others do `run.after`.
Verdict Compare(const Scenario& run) {
  Snapshot actual = Hive();
  for (const Change& change : run.during) Apply(change, &actual);
  ScriptedHive hive(actual);
  for (size_t i = 0; i < run.after.size(); ++i) {
    hive.Schedule(100 * (i + 1), 100 * run.after.size(), run.after[i]);
  }
  Comparison comparison(&hive);
  return comparison.Compare(Without(Hive(), run.gone), actual, Owned());
}

using K = Change;  // for the table

const Scenario kScenarios[] = {
    // What a correct run leaves on a live profile.
    {"OnlyTheVendorKeyGoneWhileOthersWrite",
     {kVendorKey},
     {{K::kDeleteKey, kVendorKey},
      {K::kToggleKey, L"Software\\Noise"},
      {K::kSetValue, L"Software\\Busy\\Cache", L"Count"},
      {K::kAddKey, L"Noise\\Sub"}},
     {},
     nullptr},
    {"OthersKeyGoneInATreeTheyAreSeenWritingIn",
     {},
     {{K::kDeleteKey, L"Software\\Busy\\Cache"}},
     {{K::kSetValue, L"Software\\Busy", L"Count"}},
     nullptr},
    {"OthersKeyGoneFromSoftwareAndSeenComingBack",
     {},
     {{K::kDeleteKey, L"Software\\Other Vendor"}},
     {{K::kAddKey, L"Software\\Other Vendor"}},
     nullptr},
    // Writes, which the program never makes.
    {"ForeignKeyCame", {}, {{K::kAddKey, L"Software\\New\\Sub"}}, {}, nullptr},
    {"ForeignValueCame",
     {},
     {{K::kSetValue, L"Software\\Other Vendor\\Settings", L"C"}},
     {},
     nullptr},
    {"ForeignValueChanged",
     {},
     {{K::kSetValue, L"Software\\Other Vendor\\Settings", L"A"}},
     {},
     nullptr},

    // The tests' own keys count, however busy others are around them.
    {"VendorKeyLeftWhileOthersWriteBesideIt",
     {kVendorKey},
     {{K::kToggleKey, L"Software\\Noise"}},
     {{K::kToggleKey, L"Software\\Noise"}},
     "  unexpected key Software\\Ours, Inc.\n"},
    {"SentinelValueChangedWhileOthersWriteBesideIt",
     {},
     {{K::kSetValue, L"Software\\Ours Sentinel\\Child", L"Name"},
      {K::kToggleKey, L"Software\\Noise"}},
     {{K::kToggleKey, L"Software\\Noise"}},
     "  changed values of Software\\Ours Sentinel\\Child\n"},
    {"SentinelGoneWhileOthersWriteBesideIt",
     {},
     {{K::kDeleteKey, L"Software\\Ours Sentinel"},
      {K::kToggleKey, L"Software\\Noise"}},
     {{K::kToggleKey, L"Software\\Noise"}},
     "  missing key Software\\Ours Sentinel\n"},

    // Deletions nobody else is seen making. Others' keys that come and go
    // beside a key in the root or in Software say nothing of who deleted
    // it: the program might have, deleting another vendor's key beside its
    // own.
    {"ForeignKeyGoneFromSoftwareWhileOthersKeysComeAndGo",
     {},
     {{K::kDeleteKey, L"Software\\Other Vendor"},
      {K::kToggleKey, L"Software\\Noise"}},
     {{K::kToggleKey, L"Software\\Noise"}},
     "  missing key Software\\Other Vendor\n"},
    {"ForeignKeyGoneFromTheRootWhileOthersKeysComeAndGo",
     {},
     {{K::kDeleteKey, L"Other Root"}, {K::kToggleKey, L"Noise"}},
     {{K::kToggleKey, L"Noise"}},
     "  missing key Other Root\n"},
    {"ForeignKeyGoneWhereNobodyWrites",
     {},
     {{K::kDeleteKey, L"Software\\Other Vendor\\Settings"}},
     {},
     "  missing key Software\\Other Vendor\\Settings\n"},
    {"ForeignKeyGoneBesideALookAlikeOthersWriteIn",
     {},
     {{K::kDeleteKey, L"Software\\Other Vendor\\Settings"}},
     {{K::kSetValue, L"Software\\Other Vendor2", L"Count"}},
     "  missing key Software\\Other Vendor\\Settings\n"},
    {"ForeignValueGone",
     {},
     {{K::kDeleteValue, L"Software\\Other Vendor\\Settings", L"B"}},
     {},
     "  changed values of Software\\Other Vendor\\Settings\n"},
    {"ValueGoneFromSoftwareBesideTheTestsKeys",
     {},
     {{K::kDeleteValue, L"Software", L"Shared"}},
     {},
     "  changed values of Software\n"},
};

class AllowanceTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(AllowanceTest, CountsWhatOnlyTheProgramCouldHaveDone) {
  const Scenario& run = GetParam();
  const Verdict verdict = Compare(run);
  if (run.counted) {
    const bool counted =
        verdict.unexplained.find(run.counted) != std::string::npos;
    EXPECT_TRUE(counted) << "not counted, where it must be:\n"
                         << run.counted << "counted:\n"
                         << verdict.unexplained << verdict.forgiven;
  } else {
    EXPECT_EQ("", verdict.unexplained) << verdict.forgiven;
    EXPECT_EQ(0u, verdict.forgiven.find("forgiven: ")) << verdict.forgiven;
  }
}

INSTANTIATE_TEST_SUITE_P(OnAScriptedHive, AllowanceTest,
                         ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& param) {
                           return std::string(param.param.name);
                         });

// The tests' keys are theirs in any letter case the registry holds them in:
// a value changed there counts, though a write elsewhere would be forgiven.
TEST(ComparisonTest, OwnedKeysInAnyLetterCaseCount) {
  Snapshot expected = Hive();
  expected[L"SOFTWARE\\ours sentinel\\Other"] = {};
  Snapshot actual = expected;
  Apply({K::kSetValue, L"SOFTWARE\\ours sentinel\\Other", L"Name"}, &actual);
  ScriptedHive hive(actual);
  Comparison comparison(&hive);
  EXPECT_EQ("  changed values of SOFTWARE\\ours sentinel\\Other\n",
            comparison.Compare(expected, actual, Owned()).unexplained);
}

// A region seen written once is others' for the rest of the run: a later
// deletion there is forgiven though nothing is written any more.
TEST(ComparisonTest, RemembersRegionsSeenWrittenForTheRun) {
  Snapshot before = Hive();
  ScriptedHive hive(before);
  Comparison comparison(&hive);
  Snapshot written = before;
  Apply({K::kSetValue, L"Software\\Busy\\Cache", L"Count"}, &written);
  EXPECT_EQ("", comparison.Compare(before, written, Owned()).unexplained);

  Snapshot deleted = written;
  Apply({K::kDeleteKey, L"Software\\Busy\\Cache"}, &deleted);
  hive.Reset(deleted);
  const Verdict verdict = comparison.Compare(written, deleted, Owned());
  EXPECT_EQ("", verdict.unexplained);
  EXPECT_EQ(
      "forgiven: 1 difference(s) in places other processes write to: "
      "Software\\Busy and below\n",
      verdict.forgiven);
}

// How long a deletion nobody is seen making is watched, against how
// others write: a writer already known (`known_every_ms`, 0 for none;
// until `known_until_ms`) and the one, if any, that writes where the
// deletion is, at `region_write_ms` (0: never).
struct Watch {
  const char* name;
  uint64_t known_every_ms;
  uint64_t known_until_ms;
  uint64_t region_write_ms;
  bool forgiven;
  uint64_t over_by_ms;  // the watch is over by then on the clock
};

void PrintTo(const Watch& watch, std::ostream* out) { *out << watch.name; }

// When the starved region's writer gets its turn: minutes in, and within
// the watch limit.
constexpr uint64_t kStarvedWriteMs =
    kWatchLimitMs / 2 < 5 * 60000 ? kWatchLimitMs / 2 : 5 * 60000;

const Watch kWatches[] = {
    // No one else is seen writing: a few seconds, for a writer that wakes
    // now and then.
    {"NoOtherWriterKnown", 0, 0, 0, false, 5000},
    {"NoOtherWriterKnownRegionWrittenSoon", 0, 0, 2000, true, 5000},
    // Known writers set the pace: a few dozen of their writes.
    {"KnownWriterBusy", 50, kForever, 0, false, 5000},
    // A machine that starves the known writer starves the region's writer
    // too: waited for as long as the known one keeps writing, however
    // slowly, well past any fixed time.
    {"KnownWriterStarved", 20000, kForever, kStarvedWriteMs, true,
     kStarvedWriteMs + 100},
    // Known writers that stop say nothing more: a minute after their last
    // write.
    {"KnownWriterStopped", 1000, 3000, 0, false, 3000 + 60000 + 100},
    // A watch that others keep alive ends at the watch limit, which only a
    // hang reaches.
    {"KnownWriterTooSlowForAFewDozenWrites", 30000, kForever, 0, false,
     kWatchLimitMs + 100},
};

class WatchTest : public ::testing::TestWithParam<Watch> {};

TEST_P(WatchTest, KeepsPaceWithOthersAndEndsOnlyWhenTheyStopOrAHang) {
  const Watch& watch = GetParam();
  Snapshot actual = Hive();
  Apply({K::kDeleteKey, L"Software\\Busy\\Cache"}, &actual);
  if (watch.known_every_ms) {
    // A write, which the comparison takes as others' at once.
    Apply({K::kSetValue, L"Software\\Other Vendor2", L"Count"}, &actual);
  }
  ScriptedHive hive(actual);
  if (watch.known_every_ms) {
    hive.Schedule(watch.known_every_ms, watch.known_every_ms,
                  {K::kSetValue, L"Software\\Other Vendor2", L"Count"},
                  watch.known_until_ms);
  }
  if (watch.region_write_ms) {
    hive.Schedule(watch.region_write_ms, 0,
                  {K::kSetValue, L"Software\\Busy", L"Count"});
  }
  Comparison comparison(&hive);
  const Verdict verdict = comparison.Compare(Hive(), actual, Owned());
  if (watch.forgiven) {
    EXPECT_EQ("", verdict.unexplained);
  } else {
    EXPECT_EQ(0u, verdict.unexplained.find(
                      "  missing key Software\\Busy\\Cache\n  (outside"))
        << verdict.unexplained;
  }
  EXPECT_LE(hive.NowMs(), watch.over_by_ms) << "the watch went on too long";
}

INSTANTIATE_TEST_SUITE_P(OnAScriptedClock, WatchTest,
                         ::testing::ValuesIn(kWatches),
                         [](const ::testing::TestParamInfo<Watch>& param) {
                           return std::string(param.param.name);
                         });

struct Relation {
  const wchar_t* path;
  const wchar_t* key;
  bool at_or_below;
};

TEST(IsAtOrBelowTest, TheKeyAndItsSubKeysLetterCaseAsideNotLookAlikes) {
  const Relation relations[] = {
      {L"Software\\Vendor", L"Software\\Vendor", true},
      {L"Software\\Vendor\\A\\B", L"Software\\Vendor", true},
      {L"SOFTWARE\\vendor\\a", L"Software\\Vendor", true},
      {L"Software\\Vendor2", L"Software\\Vendor", false},
      {L"Software\\Vendor 2\\A", L"Software\\Vendor", false},
      {L"Software\\Vendo", L"Software\\Vendor", false},
      {L"Software", L"Software\\Vendor", false},
  };
  for (const Relation& relation : relations) {
    EXPECT_EQ(relation.at_or_below, IsAtOrBelow(relation.path, relation.key))
        << Narrow(relation.path) << " and " << Narrow(relation.key);
  }
}

TEST(WithoutTest, DropsTheKeysWithAllBelowAndKeepsLookAlikes) {
  const Snapshot left = Without(Hive(), {L"software\\other vendor"});
  EXPECT_EQ(0u, left.count(L"Software\\Other Vendor"));
  EXPECT_EQ(0u, left.count(L"Software\\Other Vendor\\Settings"));
  EXPECT_EQ(1u, left.count(L"Software\\Other Vendor2"));
  EXPECT_EQ(Hive().size() - 2, left.size());
}

}  // namespace
}  // namespace e2e
