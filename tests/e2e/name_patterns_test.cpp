// RVK_ALLOW_SKIPS's patterns (tests/e2e/name_patterns.h): which skips the
// Windows job lets pass.

#include "name_patterns.h"

#include <gtest/gtest.h>

namespace {

// One row of the table: a value RVK_ALLOW_SKIPS might hold, a test name, and whether AnyMatches
// should let that test's skip pass.
struct Case {
  const char* patterns;
  const char* name;
  bool allowed;
};

// The rows cover exact names, a pattern that is only a prefix of the name, the reverse, '*' at
// either end and in the middle, '?' needing exactly one character, letter case, ':' lists, a
// trailing empty piece, and lists made only of empty pieces, which allow nothing.
const Case kCases[] = {
    {"EndToEndTest.Removes", "EndToEndTest.Removes", true},
    // A name that only begins with the pattern is not named by it.
    {"EndToEndTest.Removes", "EndToEndTest.RemovesVendorThenAThenB", false},
    {"EndToEndTest.RemovesVendorThenAThenBX",
     "EndToEndTest.RemovesVendorThenAThenB", false},
    {"EndToEndTest.Removes*", "EndToEndTest.RemovesVendorThenAThenB", true},
    {"*.RemovesVendorThenAThenB", "EndToEndTest.RemovesVendorThenAThenB", true},
    {"*Removes*", "EndToEndTest.RemovesVendorThenAThenB", true},
    {"EndToEndTest.Remove?", "EndToEndTest.Removes", true},
    {"EndToEndTest.Remove?", "EndToEndTest.Remove", false},
    {"*/LinkTest.*/*", "ToAnywhere/LinkTest.Never/Bare", true},
    {"endtoendtest.removes", "EndToEndTest.Removes", false},  // letter case
    {"Other.*:EndToEndTest.Removes", "EndToEndTest.Removes", true},
    {"Other.*:EndToEndTest.Removes", "EndToEndTest.RemovesX", false},
    {"EndToEndTest.Removes:", "EndToEndTest.Removes", true},
    {"", "EndToEndTest.Removes", false},
    {":", "EndToEndTest.Removes", false},
    {"*", "EndToEndTest.Removes", true},
};

TEST(NamePatternsTest, AllowExactlyTheSkipsTheyName) {
  for (const Case& c : kCases) {
    // Each row is checked on its own, and a failure names both the patterns and the test, so one
    // wrong row does not hide the others.
    EXPECT_EQ(c.allowed, e2e::AnyMatches(c.patterns, c.name))
        << "RVK_ALLOW_SKIPS=\"" << c.patterns << "\", test " << c.name;
  }
}

}  // namespace
