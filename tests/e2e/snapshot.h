// A snapshot of the keys and values below HKEY_CURRENT_USER, and the
// comparison of two. Links are taken as keys of their own, never followed.
//
// On a live Windows profile other processes write below HKEY_CURRENT_USER
// all the time (the shell, search, services), so a before/after diff of the
// whole hive would fail when nothing is wrong. Their writes go below a few
// busy keys. A snapshot holds each busy key as a key alone, without its
// values or what is below it, except for the one quiet key of the tests'
// own inside it (kQuietKeyName), which it holds whole. Everything else is
// held whole as well. So two snapshots still differ when a busy key goes,
// or a quiet key, or anything at all outside the busy keys; and the other
// processes' writes inside the busy keys never show.

#ifndef RVK_TESTS_E2E_SNAPSHOT_H_
#define RVK_TESTS_E2E_SNAPSHOT_H_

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

// The keys below HKEY_CURRENT_USER that other processes keep writing to,
// and the name of the key of the tests' own that a snapshot holds inside
// each of them.
extern const char* const kBusyKeys[2];
extern const char kQuietKeyName[];

// Every key and value below HKEY_CURRENT_USER, in the 64-bit view, but of
// the busy keys only themselves and their quiet keys. A key that cannot be
// read fails the running test.
Snapshot TakeSnapshot();

// Whether `path` is `key` or below it, letter case aside.
bool IsAtOrBelow(const std::wstring& path, const std::wstring& key);

// `before` without the keys at or below each of `gone`.
Snapshot Without(Snapshot before, const std::vector<std::string>& gone);

// Every difference, one line each, so that a failure says what changed;
// empty if there is none.
std::string Differences(const Snapshot& expected, const Snapshot& actual);

}  // namespace e2e

#endif  // RVK_TESTS_E2E_SNAPSHOT_H_
