/*
 * Checks DeleteKeyTree on the in-memory registry by two results: the trace of registry calls it
 * made, as kept in the registry's calls log, and the keys and values left afterwards. Plain tests
 * compare Summaries of the log line by line or pick single calls out of it. The parameterized
 * suites cover links that lead anywhere (LinkCase) and one injected open, enum or delete failure
 * at the top, middle or leaf of a fixed tree (Fault). Nearly every test ends with
 * ExpectWellFormedWalk, which checks the handles and arguments of the whole log.
 */
#include "delete_key_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "link_cases.h"
#include "mem_registry.h"
#include "trace_checks.h"
#include "vendor_key.h"

namespace {

using Lines = std::vector<std::string>;

class DeleteKeyTreeTest : public ::testing::Test {
 protected:
  // Keys beside the vendor key that must outlive every walk.
  void AddBystanders() {
    // Siblings whose names resemble the vendor key's name; the Keys() lists below require both to
    // survive every walk.
    registry_.SetValue(TEST_LONGER_LOOKALIKE, "v", "1");
    registry_.SetValue(TEST_SHORTER_LOOKALIKE, "v", "1");
    registry_.CreateKey("Software\\Other\\Deep");
  }

  // Holds every key made in the test; its calls log grows with each registry call, so tests clear
  // it where earlier calls must not count.
  memreg::MemRegistry registry_;
};

TEST_F(DeleteKeyTreeTest, RefusesAbsentOrEmptyNameWithoutAnyCall) {
  registry_.CreateKey(TEST_VENDOR_KEY "\\A");
  HKEY software;
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyExA(HKEY_CURRENT_USER, "Software", /*ulOptions=*/0,
                          KEY_ENUMERATE_SUB_KEYS, &software));
  // Dropping the open of Software made just above means the empty() check further down sees only
  // calls made by DeleteKeyTree.
  registry_.calls.clear();
  const Lines keys = registry_.Keys();

  EXPECT_EQ(ERROR_BADKEY, DeleteKeyTree(HKEY_CURRENT_USER, nullptr));
  EXPECT_EQ(ERROR_BADKEY, DeleteKeyTree(HKEY_CURRENT_USER, ""));
  // An empty name below an open key would otherwise address that key.
  EXPECT_EQ(ERROR_BADKEY, DeleteKeyTree(software, ""));
  // A null name is refused below an open key just as it is below the root.
  EXPECT_EQ(ERROR_BADKEY, DeleteKeyTree(software, nullptr));

  // No call at all, not even an open, so each refusal happens before the registry is touched.
  EXPECT_TRUE(registry_.calls.empty())
      << ::testing::PrintToString(Summaries(registry_));
  EXPECT_EQ(keys, registry_.Keys());
  RegCloseKey(software);
}

TEST_F(DeleteKeyTreeTest, AbsentKeyReturnsTheOpenErrorAndChangesNothing) {
  AddBystanders();
  const Lines keys = registry_.Keys();

  EXPECT_EQ(ERROR_FILE_NOT_FOUND, DeleteKeyTree(HKEY_CURRENT_USER, kVendor));

  // The single open fails with code 2 (ERROR_FILE_NOT_FOUND), and there is no close because no
  // handle was obtained.
  EXPECT_EQ(Lines{"open " TEST_VENDOR_KEY " = 2"}, Summaries(registry_));
  EXPECT_EQ(keys, registry_.Keys());
}

TEST_F(DeleteKeyTreeTest, KeyWithValuesOnlyTakesOneOfEachCall) {
  AddBystanders();
  registry_.SetValue(kVendor, "Path", "C:\\Program Files\\" TEST_VENDOR_STEM);
  registry_.SetValue(kVendor, "Version", "3");
  Lines keys = registry_.Keys();

  EXPECT_EQ(ERROR_SUCCESS, DeleteKeyTree(HKEY_CURRENT_USER, kVendor));

  // Values are not enumerated: the first sub-key enumeration returns 259 (ERROR_NO_MORE_ITEMS),
  // and the key is deleted while its own handle is still open and only closed after.
  EXPECT_EQ((Lines{"open " TEST_VENDOR_KEY " = 0",
                   "enum " TEST_VENDOR_KEY " [0] = 259",
                   "delete " TEST_VENDOR_KEY " = 0", "close " TEST_VENDOR_KEY}),
            Summaries(registry_));
  ExpectWellFormedWalk(registry_);
  // Only the vendor key is gone; its two values go with it, and the bystanders stay.
  keys.erase(std::find(keys.begin(), keys.end(), kVendor));
  EXPECT_EQ(keys, registry_.Keys());
}

TEST_F(DeleteKeyTreeTest, WalksVendorThenAThenBAndDeletesDeepestFirst) {
  AddBystanders();
  registry_.CreateKey(TEST_VENDOR_KEY "\\A\\B");

  EXPECT_EQ(ERROR_SUCCESS, DeleteKeyTree(HKEY_CURRENT_USER, kVendor));

  // Each level enumerates index 0 again after its child is deleted, because the deleted child no
  // longer takes that index; 259 ends a level.
  EXPECT_EQ((Lines{
                "open " TEST_VENDOR_KEY " = 0",
                "enum " TEST_VENDOR_KEY " [0] = 0",
                "open " TEST_VENDOR_KEY "\\A = 0",
                "enum " TEST_VENDOR_KEY "\\A [0] = 0",
                "open " TEST_VENDOR_KEY "\\A\\B = 0",
                "enum " TEST_VENDOR_KEY "\\A\\B [0] = 259",
                "delete " TEST_VENDOR_KEY "\\A\\B = 0",
                "close " TEST_VENDOR_KEY "\\A\\B",
                "enum " TEST_VENDOR_KEY "\\A [0] = 259",
                "delete " TEST_VENDOR_KEY "\\A = 0",
                "close " TEST_VENDOR_KEY "\\A",
                "enum " TEST_VENDOR_KEY " [0] = 259",
                "delete " TEST_VENDOR_KEY " = 0",
                "close " TEST_VENDOR_KEY,
            }),
            Summaries(registry_));
  ExpectWellFormedWalk(registry_);
  // Indices in the trace above: 0 opens the vendor key, 9 deletes A and 12 deletes the vendor key.
  ASSERT_EQ(14u, registry_.calls.size());
  // The top level opens and deletes through the root and the whole path;
  // below, through the parent level's handle and the enumerated name.
  EXPECT_EQ(HKEY_CURRENT_USER, registry_.calls[0].handle);
  EXPECT_EQ(kVendor, registry_.calls[0].name);
  EXPECT_EQ(HKEY_CURRENT_USER, registry_.calls[12].handle);
  EXPECT_EQ(kVendor, registry_.calls[12].name);
  // A is opened and deleted through the handle the top-level open returned.
  EXPECT_EQ(registry_.calls[0].opened, registry_.calls[9].handle);
  EXPECT_EQ("A", registry_.calls[9].name);
  EXPECT_EQ((Lines{"Software", "Software\\Other", "Software\\Other\\Deep",
                   TEST_SHORTER_LOOKALIKE, TEST_LONGER_LOOKALIKE}),
            registry_.Keys());
}

TEST_F(DeleteKeyTreeTest, NestedTreeGoesInPostOrderOfEnumeration) {
  AddBystanders();
  // Names of different lengths and letter cases: enumeration order ignores
  // case, as Windows compares names in upper case ("cat" before "c_under"),
  // and a short name must not shrink the next buffer.
  for (const char* path :
       {"b\\Zeta", "b\\alpha\\x", "a-long-sub-key-name\\1",
        "a-long-sub-key-name\\2\\deep", "c_under", "C", "cat"}) {
    registry_.SetValue(std::string(kVendor) + "\\" + path, "v", "data");
  }

  EXPECT_EQ(ERROR_SUCCESS, DeleteKeyTree(HKEY_CURRENT_USER, kVendor));

  Lines deleted;
  for (const memreg::Call& call : registry_.calls) {
    if (call.op == memreg::Call::kDelete) deleted.push_back(call.name);
  }
  // Children go before their parent, and siblings in case-insensitive order: "a-long-sub-key-name"
  // sorts before "b", and "C", "cat", "c_under" follow since 'A' sorts before '_' in upper case.
  // The vendor key comes last under its full path because the top level deletes through the root.
  EXPECT_EQ((Lines{"1", "deep", "2", "a-long-sub-key-name", "x", "alpha",
                   "Zeta", "b", "C", "cat", "c_under", kVendor}),
            deleted);
  ExpectWellFormedWalk(registry_);
  EXPECT_EQ((Lines{"Software", "Software\\Other", "Software\\Other\\Deep",
                   TEST_SHORTER_LOOKALIKE, TEST_LONGER_LOOKALIKE}),
            registry_.Keys());
}

TEST_F(DeleteKeyTreeTest, SubKeyNamesUpToTheBufferSizeAreDeleted) {
  // 255 characters plus the terminating null fill the 256-byte enumeration buffer exactly.
  const std::string longest(255, 'n');
  registry_.CreateKey(std::string(kVendor) + "\\" + longest + "\\x");

  EXPECT_EQ(ERROR_SUCCESS, DeleteKeyTree(HKEY_CURRENT_USER, kVendor));

  EXPECT_EQ(Lines{"Software"}, registry_.Keys());
  ExpectWellFormedWalk(registry_);
}

// A name that only fits in Unicode (255 double-byte characters) is longer
// than the 256-byte buffer once in the ANSI code page.
TEST_F(DeleteKeyTreeTest, StopsAtSubKeyNameThatDoesNotFitTheBuffer) {
  const std::string too_long(300, 'n');
  registry_.CreateKey(std::string(kVendor) + "\\a");
  registry_.CreateKey(std::string(kVendor) + "\\" + too_long);
  registry_.CreateKey(std::string(kVendor) + "\\z");

  // The walk deletes "a" first, then enumeration at index 0 meets the 300-character name and fails
  // with ERROR_MORE_DATA, which ends the walk.
  EXPECT_EQ(ERROR_MORE_DATA, DeleteKeyTree(HKEY_CURRENT_USER, kVendor));

  // The vendor key, the long name and "z" after it are all left, since the walk stops at the first
  // name that does not fit.
  EXPECT_EQ((Lines{"Software", kVendor, std::string(kVendor) + "\\" + too_long,
                   std::string(kVendor) + "\\z"}),
            registry_.Keys());
  ExpectWellFormedWalk(registry_);
}

// Windows allows trees of 512 levels, which must go whole; one level more
// can only be a cycle, and nothing is deleted.
TEST_F(DeleteKeyTreeTest, ChainOf512LevelsGoesWholeAndOneMoreIsRefused) {
  for (int levels : {512, 513}) {
    SCOPED_TRACE(std::to_string(levels) + " levels below the vendor key");
    std::string path = kVendor;
    for (int level = 1; level <= levels; ++level) {
      path += "\\" + std::to_string(level);
    }
    registry_.CreateKey(path);
    // The 512 run has already removed its tree; clearing the log here keeps ExpectWellFormedWalk
    // to this run's calls.
    registry_.calls.clear();

    LONG result = DeleteKeyTree(HKEY_CURRENT_USER, kVendor);

    ExpectWellFormedWalk(registry_);
    if (levels == 512) {
      EXPECT_EQ(ERROR_SUCCESS, result);
      EXPECT_EQ(Lines{"Software"}, registry_.Keys());
    } else {
      EXPECT_EQ(ERROR_STACK_OVERFLOW, result);
      // Deletes go deepest first, so the deepest key still existing shows that the walk deleted
      // nothing at 513 levels.
      EXPECT_TRUE(registry_.KeyExists(path));
    }
  }
}

// The cases and what they stand for are in link_cases.h. Besides the keys
// each case lets go, everything stays as it was, values and links included.
class LinkTest : public DeleteKeyTreeTest,
                 public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkTest, NeverEntersALinkAndTouchesNothingOutsideButItsBareTarget) {
  const LinkCase& link = GetParam();
  AddBystanders();
  registry_.SetValue(std::string(kOutsideFull) + "\\Child", "v", "1");
  registry_.SetValue(kOutsideBare, "v", "1");
  // An empty link name makes the vendor key itself the link; otherwise the link sits between
  // siblings A and Z, so it is reached in the middle of an enumeration.
  if (*link.link == '\0') {
    registry_.CreateLink(kVendor, link.target);
  } else {
    registry_.SetValue(TEST_VENDOR_KEY "\\A", "v", "1");
    registry_.CreateLink(std::string(kVendor) + "\\" + link.link, link.target);
    registry_.SetValue(TEST_VENDOR_KEY "\\Z", "v", "1");
  }
  // State holds values and links as well as keys, so the final comparison catches any change, not
  // only removals.
  std::map<std::string, memreg::MemRegistry::KeyState> expected =
      registry_.State();
  for (const char* gone : link.gone) {
    // Entries of gone may be null; those are skipped.
    if (gone == nullptr) continue;
    const std::string below = std::string(gone) + "\\";
    for (auto key = expected.begin(); key != expected.end();) {
      // Matching against gone plus a backslash keeps a sibling whose name only starts with gone's
      // name.
      bool at_or_below =
          key->first == gone || key->first.compare(0, below.size(), below) == 0;
      key = at_or_below ? expected.erase(key) : std::next(key);
    }
  }

  EXPECT_EQ(link.code, DeleteKeyTree(HKEY_CURRENT_USER, kVendor));

  EXPECT_TRUE(expected == registry_.State())
      << ::testing::PrintToString(registry_.Keys());
  ExpectWellFormedWalk(registry_);
}

INSTANTIATE_TEST_SUITE_P(ToAnywhere, LinkTest, ::testing::ValuesIn(kLinkCases),
                         [](const ::testing::TestParamInfo<LinkCase>& param) {
                           return param.param.name;
                         });

// One failure, injected at the top, in the middle or at a leaf of
//   V > A > {A1, A2};  V > B > {B1, B2};  V > C
// and what the walk leaves behind.
struct Fault {
  const char* name;
  memreg::Call::Op op;
  const char* key;  // below V
  LONG code;
  Lines remaining;  // below V; "" is V itself
};

// With B failing, A's tree has already gone, as A is enumerated first; C stays because the walk
// stops. A failed delete at the top leaves only the vendor key because all its children were
// deleted before; a failed delete of B leaves B without children. At the leaf B1, B2 stays because
// it comes after B1.
const Fault kFaults[] = {
    {"OpenAtTop",
     memreg::Call::kOpen,
     "",
     ERROR_ACCESS_DENIED,
     {"", "A", "A\\A1", "A\\A2", "B", "B\\B1", "B\\B2", "C"}},
    {"EnumAtTop",
     memreg::Call::kEnum,
     "",
     ERROR_KEY_DELETED,
     {"", "A", "A\\A1", "A\\A2", "B", "B\\B1", "B\\B2", "C"}},
    {"DeleteAtTop", memreg::Call::kDelete, "", ERROR_SHARING_VIOLATION, {""}},
    {"OpenInMiddle",
     memreg::Call::kOpen,
     "B",
     ERROR_ACCESS_DENIED,
     {"", "B", "B\\B1", "B\\B2", "C"}},
    {"EnumInMiddle",
     memreg::Call::kEnum,
     "B",
     ERROR_NO_SYSTEM_RESOURCES,
     {"", "B", "B\\B1", "B\\B2", "C"}},
    {"DeleteInMiddle",
     memreg::Call::kDelete,
     "B",
     ERROR_ACCESS_DENIED,
     {"", "B", "C"}},
    // A sub-key whose name has characters outside the ANSI code page is
    // listed with '?' in their place, and no key has that name.
    {"VanishedInMiddle",
     memreg::Call::kOpen,
     "B",
     ERROR_FILE_NOT_FOUND,
     {"", "B", "B\\B1", "B\\B2", "C"}},
    {"OpenAtLeaf",
     memreg::Call::kOpen,
     "B\\B1",
     ERROR_ACCESS_DENIED,
     {"", "B", "B\\B1", "B\\B2", "C"}},
    {"EnumAtLeaf",
     memreg::Call::kEnum,
     "B\\B1",
     ERROR_NOT_READY,
     {"", "B", "B\\B1", "B\\B2", "C"}},
    {"DeleteAtLeaf",
     memreg::Call::kDelete,
     "B\\B1",
     ERROR_ACCESS_DENIED,
     {"", "B", "B\\B1", "B\\B2", "C"}},
};

// Lets gtest print a Fault by its name in failure messages.
void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

class FaultTest : public ::testing::TestWithParam<Fault> {
 protected:
  // An empty key stands for the vendor key itself.
  static std::string Below(const std::string& key) {
    return key.empty() ? kVendor : std::string(kVendor) + "\\" + key;
  }

  memreg::MemRegistry registry_;
};

TEST_P(FaultTest, FirstFailureEndsTheWalkAndReachesTheTopUnchanged) {
  const Fault& fault = GetParam();
  for (const char* key : {"A\\A1", "A\\A2", "B\\B1", "B\\B2", "C"}) {
    registry_.SetValue(Below(key), "v", "1");
  }
  registry_.CreateKey(TEST_LONGER_LOOKALIKE);
  // Any op other than open and enum injects a delete failure.
  switch (fault.op) {
    case memreg::Call::kOpen:
      registry_.FailOpen(Below(fault.key), fault.code);
      break;
    case memreg::Call::kEnum:
      registry_.FailEnum(Below(fault.key), fault.code);
      break;
    default:
      registry_.FailDelete(Below(fault.key), fault.code);
      break;
  }

  EXPECT_EQ(fault.code, DeleteKeyTree(HKEY_CURRENT_USER, kVendor));

  // Built in the order Keys() reports: Software, then what is left of the vendor tree, then the
  // lookalike.
  Lines expected = {"Software"};
  for (const std::string& key : fault.remaining) expected.push_back(Below(key));
  expected.push_back(TEST_LONGER_LOOKALIKE);
  EXPECT_EQ(expected, registry_.Keys());
  ExpectWellFormedWalk(registry_);
  // After the failing call, the levels only close their handles.
  auto failed = std::find_if(registry_.calls.begin(), registry_.calls.end(),
                             [](const memreg::Call& call) {
                               // ERROR_NO_MORE_ITEMS is the normal end of an enumeration, not a
                               // failure, so it is passed over.
                               return call.result != ERROR_SUCCESS &&
                                      call.result != ERROR_NO_MORE_ITEMS;
                             });
  ASSERT_NE(registry_.calls.end(), failed);
  // Every call after the failure is a close: no level goes on opening, enumerating or deleting.
  for (auto call = failed + 1; call != registry_.calls.end(); ++call) {
    EXPECT_EQ(memreg::Call::kClose, call->op) << call->Summary();
  }
}

INSTANTIATE_TEST_SUITE_P(AtEveryLevel, FaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& param) {
                           return param.param.name;
                         });

}  // namespace
