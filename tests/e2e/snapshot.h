// A snapshot of every key and value below HKEY_CURRENT_USER, and the
// comparison of two. Links are taken as keys of their own, never followed.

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

// Every key and value below HKEY_CURRENT_USER, in the 64-bit view. A key
// that cannot be read fails the running test.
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
