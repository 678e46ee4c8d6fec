// A snapshot of the keys and values below HKEY_CURRENT_USER, and their
// comparison (comparison.h) on this registry. Links are taken as keys of
// their own, never followed.

#ifndef REMOVE_VENDOR_KEY_TESTS_E2E_SNAPSHOT_H_
#define REMOVE_VENDOR_KEY_TESTS_E2E_SNAPSHOT_H_

#include <string>
#include <vector>

#include "comparison.h"

namespace e2e {

// Keys of the tests' own, each to hold a value and a child, planted where a
// fault of the program could reach and where other processes write around
// them: at the hive's root, below Software, and below the keys other
// processes are busiest in. Software\Classes is a link on Windows, so a
// snapshot takes each of them by its path as well, through any link.
extern const char* const kSentinels[5];

// Every key and value below HKEY_CURRENT_USER, in the 64-bit view, and the
// sentinels. Another process may write while it reads: a key that vanishes
// is left out, one it may not read is held without its content, and a value
// that grows is read again; none of that fails the running test.
Snapshot TakeSnapshot();

// `before` without the keys at or below each of `gone`.
Snapshot Without(Snapshot before, const std::vector<std::string>& gone);

// Comparison::Compare on this registry, with one Comparison for the whole
// run: the differences the program must answer for, empty if there is
// none. Prints the line on what it forgave, if anything.
std::string UnexplainedDifferences(const Snapshot& expected,
                                   const Snapshot& actual,
                                   const std::vector<std::string>& owned);

}  // namespace e2e

#endif  // REMOVE_VENDOR_KEY_TESTS_E2E_SNAPSHOT_H_
