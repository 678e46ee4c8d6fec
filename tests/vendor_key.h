// The key the tool removes, as the tests name it: one spelling for the unit
// tests, the end-to-end driver and its helpers, and the benchmarks. The
// entry's test spells it out on its own, so that a slip here cannot hide a
// slip in the product.

#ifndef REMOVE_VENDOR_KEY_TESTS_VENDOR_KEY_H_
#define REMOVE_VENDOR_KEY_TESTS_VENDOR_KEY_H_

// Below HKEY_CURRENT_USER. A macro as well as a constant, so that a path
// below it can be written as one literal: TEST_VENDOR_KEY "\\A".
#define TEST_VENDOR_KEY "Software\\Pelmarith, Inc."

constexpr char kVendor[] = TEST_VENDOR_KEY;

#endif  // REMOVE_VENDOR_KEY_TESTS_VENDOR_KEY_H_
