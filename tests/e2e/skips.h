// How an end-to-end test skips itself: E2E_SKIP("why" << ...), in place of
// GTEST_SKIP. The test is skipped, saying why, unless RVK_FAIL_ON_SKIP is
// set (a release's tests, the Windows job: every test can run there); then
// it fails, saying why, unless RVK_ALLOW_SKIPS names it (see
// name_patterns.h). Deciding here, where the skip happens, keeps a would-be
// skip from reaching anyone as a skip: ctest takes any output with
// GoogleTest's "[  SKIPPED ]" for one, whatever the exit code.

#ifndef REMOVE_VENDOR_KEY_TESTS_E2E_SKIPS_H_
#define REMOVE_VENDOR_KEY_TESTS_E2E_SKIPS_H_

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace e2e {

// Whether the running test may skip for `why`: RVK_FAIL_ON_SKIP is not
// set, or RVK_ALLOW_SKIPS names the test. A skip refused is noted, for the
// driver's report at the end of the run.
bool SkipAllowed(const std::string& why);

}  // namespace e2e

#define E2E_SKIP(why)                                                        \
  do {                                                                       \
    std::ostringstream e2e_why;                                              \
    e2e_why << why;                                                          \
    if (::e2e::SkipAllowed(e2e_why.str())) GTEST_SKIP() << e2e_why.str();    \
    FAIL() << "this test would be skipped, and RVK_FAIL_ON_SKIP is set (a "  \
              "release's tests: every test must run) while RVK_ALLOW_SKIPS " \
              "does not name it: "                                           \
           << e2e_why.str();                                                 \
  } while (0)

#endif  // REMOVE_VENDOR_KEY_TESTS_E2E_SKIPS_H_
