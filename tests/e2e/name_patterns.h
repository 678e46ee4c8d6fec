// The patterns RVK_ALLOW_SKIPS takes (see driver_main.cpp): test names with
// '*' for any characters and '?' for any one, ':' between them, as in
// --gtest_filter. Plain C++, so that the host's unit tests check it too.

#ifndef REMOVE_VENDOR_KEY_TESTS_E2E_NAME_PATTERNS_H_
#define REMOVE_VENDOR_KEY_TESTS_E2E_NAME_PATTERNS_H_

#include <string>

namespace e2e {

// Whether the whole of `name` matches `pattern`: a pattern without '*'
// matches only the name it spells, never a longer one it begins.
inline bool Matches(const char* pattern, const char* name) {
  if (*pattern == '\0') return *name == '\0';
  if (*pattern == '*') {
    return Matches(pattern + 1, name) || (*name && Matches(pattern, name + 1));
  }
  return *name && (*pattern == '?' || *pattern == *name) &&
         Matches(pattern + 1, name + 1);
}

// Whether `patterns`, ':' between them, has one that matches `name`. Empty
// patterns match nothing.
inline bool AnyMatches(const std::string& patterns, const std::string& name) {
  for (size_t start = 0, end; start <= patterns.size(); start = end + 1) {
    end = patterns.find(':', start);
    if (end == std::string::npos) end = patterns.size();
    if (end > start &&
        Matches(patterns.substr(start, end - start).c_str(), name.c_str())) {
      return true;
    }
  }
  return false;
}

}  // namespace e2e

#endif  // REMOVE_VENDOR_KEY_TESTS_E2E_NAME_PATTERNS_H_
