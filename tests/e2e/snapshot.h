// A snapshot of the keys and values below HKEY_CURRENT_USER, and the
// comparison of two. Links are taken as keys of their own, never followed.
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
//     writing in the place it is in (see UnexplainedDifferences).

#ifndef REMOVE_VENDOR_KEY_TESTS_E2E_SNAPSHOT_H_
#define REMOVE_VENDOR_KEY_TESTS_E2E_SNAPSHOT_H_

#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace e2e {

struct Value {
  DWORD type;
  std::string data;
  bool operator==(const Value& other) const {
    return type == other.type && data == other.data;
  }
};
using Values = std::map<std::wstring, Value>;     // by value name
using Snapshot = std::map<std::wstring, Values>;  // by key path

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

// Whether `path` is `key` or below it, letter case aside.
bool IsAtOrBelow(const std::wstring& path, const std::wstring& key);

// `before` without the keys at or below each of `gone`.
Snapshot Without(Snapshot before, const std::vector<std::string>& gone);

// The differences between `expected` and `actual` (just taken, with nothing
// of the tests' own running any more) that the program must answer for, in
// lines such as "  missing key Software\X"; empty if there is none.
//
// A difference at or below one of `owned` always counts. Any other is
// forgiven when another process is seen writing in its region: the highest
// key above it that holds none of `owned`, with all below it, or, where
// the difference's place (its parent key; for changed values, the key
// itself) holds some of `owned`, that place's values and other sub-keys'
// names. A key or value that came, or a value that changed, is such a
// write, since the program only deletes; otherwise the region is watched
// for a change from what `actual` holds, for a couple of seconds and, where
// regions others write are known, until they have been seen to change a
// few dozen times (at most a minute). Regions seen written are remembered
// for the rest of the run. Each forgiveness is printed on a line of its
// own. Waits only when a foreign difference's region is not yet known.
std::string UnexplainedDifferences(const Snapshot& expected,
                                   const Snapshot& actual,
                                   const std::vector<std::string>& owned);

}  // namespace e2e

#endif  // REMOVE_VENDOR_KEY_TESTS_E2E_SNAPSHOT_H_
