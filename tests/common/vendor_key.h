// The key the tool removes, and the tests' own keys named after its vendor,
// as the tests name them: one spelling, from vendor.h, for the unit tests,
// the end-to-end driver and its helpers, and the benchmarks. The entry's
// test spells the key out on its own, so that a slip here cannot hide a
// slip in the product.

#ifndef REMOVE_VENDOR_KEY_TESTS_COMMON_VENDOR_KEY_H_
#define REMOVE_VENDOR_KEY_TESTS_COMMON_VENDOR_KEY_H_

#include "vendor.h"

// Below HKEY_CURRENT_USER. Macros as well as constants, so that a path
// below one can be written as one literal: TEST_VENDOR_KEY "\\A".
#define TEST_VENDOR_KEY VENDOR_KEY_PATH
// Keys of the tests' own outside the vendor key begin with it:
// "Software\\" TEST_VENDOR_STEM " Sentinel".
#define TEST_VENDOR_STEM VENDOR_STEM
// Look-alikes: the vendor key's name with more after it, and the stem alone
// (a prefix of the name). A match on a part of the name takes them.
#define TEST_LONGER_LOOKALIKE TEST_VENDOR_KEY "2"
#define TEST_SHORTER_LOOKALIKE "Software\\" TEST_VENDOR_STEM

constexpr char kVendor[] = TEST_VENDOR_KEY;

#endif  // REMOVE_VENDOR_KEY_TESTS_COMMON_VENDOR_KEY_H_
