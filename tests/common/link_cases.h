// Registry links in and at the vendor key, one list for the unit test on the
// in-memory registry and the end-to-end test on a real one. README.md ("What
// it does, and promises") says what the tool does at a link, and why.
//
// Each case builds V > A; V > `link`, a link to `target`; V > Z (or makes V
// itself the link), beside two keys outside the tree: kOutsideFull, which
// has a sub-key, and kOutsideBare, which has none.
//
// Only the unit test checks the codes. They are what Wine gave on every
// runtime, as Windows does: a delete through a link to a key with sub-keys,
// to Software or to the hive's root is refused with ERROR_ACCESS_DENIED, one
// through a link to nothing fails with ERROR_FILE_NOT_FOUND.

#ifndef REMOVE_VENDOR_KEY_TESTS_LINK_CASES_H_
#define REMOVE_VENDOR_KEY_TESTS_LINK_CASES_H_

#include <ostream>

#include "registry_api.h"
#include "vendor_key.h"

// Where links out of the vendor tree point; the tests remove it after.
#define TEST_OUTSIDE_KEY "Software\\" TEST_VENDOR_STEM " Outside"
constexpr char kOutside[] = TEST_OUTSIDE_KEY;
constexpr char kOutsideFull[] = TEST_OUTSIDE_KEY "\\Full";
constexpr char kOutsideBare[] = TEST_OUTSIDE_KEY "\\Bare";

struct LinkCase {
  const char* name;
  const char* link;     // below V; "" makes V itself the link
  const char* target;   // below HKEY_CURRENT_USER; "" is the hive's root
  const char* gone[2];  // the keys that go, each with all below it
  LONG code;            // what DeleteKeyTree returns
};

constexpr LinkCase kLinkCases[] = {
    // Z goes through the link, which then leads nowhere.
    {"IntoTheTree",
     "Link",
     TEST_VENDOR_KEY "\\Z",
     {TEST_VENDOR_KEY "\\A", TEST_VENDOR_KEY "\\Z"},
     ERROR_FILE_NOT_FOUND},
    {"AtTheVendorKey",
     "Link",
     kVendor,
     {TEST_VENDOR_KEY "\\A"},
     ERROR_ACCESS_DENIED},
    {"CycleFurtherDown",
     "Sub\\Loop",
     kVendor,
     {TEST_VENDOR_KEY "\\A"},
     ERROR_ACCESS_DENIED},
    {"AtSoftware",
     "Link",
     "Software",
     {TEST_VENDOR_KEY "\\A"},
     ERROR_ACCESS_DENIED},
    {"AtTheHiveRoot", "Link", "", {TEST_VENDOR_KEY "\\A"}, ERROR_ACCESS_DENIED},
    {"OutsideWithSubKeys",
     "Link",
     kOutsideFull,
     {TEST_VENDOR_KEY "\\A"},
     ERROR_ACCESS_DENIED},
    // The one key outside the tree that may go.
    {"OutsideWithoutSubKeys",
     "Link",
     kOutsideBare,
     {TEST_VENDOR_KEY "\\A", kOutsideBare},
     ERROR_FILE_NOT_FOUND},
    {"AtNothing",
     "Link",
     "Software\\Nowhere",
     {TEST_VENDOR_KEY "\\A"},
     ERROR_FILE_NOT_FOUND},
    {"VendorKeyToATree", "", kOutsideFull, {}, ERROR_ACCESS_DENIED},
    {"VendorKeyToABareKey", "", kOutsideBare, {kOutsideBare}, ERROR_SUCCESS},
};

// For GoogleTest: a case by its name.
inline void PrintTo(const LinkCase& link, std::ostream* out) {
  *out << link.name;
}

#endif  // REMOVE_VENDOR_KEY_TESTS_LINK_CASES_H_
