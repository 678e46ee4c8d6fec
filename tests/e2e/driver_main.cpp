// The end-to-end driver's entry.
//
//   end_to_end_tests [GTEST_FLAG...]       runs the tests
//   end_to_end_tests --restore-security    puts back the security of keys
//                                          that a stopped run left narrowed
//   end_to_end_tests --refuse KEY          narrows KEY below
//                                          HKEY_CURRENT_USER so that it
//                                          refuses the program, until the
//                                          above puts it back
//   end_to_end_tests --refuse-and-wait KEY the same, and leaves one of the
//                                          tests' keys, as a test killed
//                                          midway does; says both, then
//                                          waits to be killed (for the
//                                          tests of the above and of the
//                                          tests' own clean-up)
//
// A run in which a test skipped itself, and none failed, exits with 77,
// which ctest takes for a skip. With RVK_FAIL_ON_SKIP set in the
// environment, such a skip fails the run instead (exit code 1), saying why,
// unless RVK_ALLOW_SKIPS names the test: a list of test names (Suite.Name,
// or Prefix/Suite.Name/Instance), separated by ':' and with '*' for any
// characters, as in --gtest_filter. The Windows job runs it so, since every
// test can run there, and so do a release's tests under Wine.
//
// With RVK_E2E_NOISE set in the environment, registry_noise writes in
// places of HKEY_CURRENT_USER picked at random for as long as the tests
// run, as other processes do on a live Windows profile.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "name_patterns.h"
#include "process.h"
#include "registry_keys.h"
#include "security.h"
#include "skips.h"
#include "snapshot.h"

namespace {

class NoiseEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string areas;
    // For as long as the tests run, however long that is on a loaded
    // machine: should the driver not stop it, it stops when the driver ends.
    noise_ =
        std::make_unique<e2e::Helper>("registry_noise.exe", INFINITE, &areas);
    for (size_t start = 0, end; start < areas.size(); start = end + 1) {
      end = areas.find('\n', start);
      if (end == std::string::npos) end = areas.size();
      std::printf("registry_noise writes below HKEY_CURRENT_USER\\%s\n",
                  areas.substr(start, end - start).c_str());
    }
  }
  void TearDown() override {
    std::printf("registry_noise made %lu changes while the tests ran\n",
                static_cast<unsigned long>(noise_->Stop()));
  }

 private:
  std::unique_ptr<e2e::Helper> noise_;
};

struct Skip {
  std::string test;
  std::string why;
};

// The skips E2E_SKIP refused, under RVK_FAIL_ON_SKIP: each such test failed.
std::vector<Skip>& RefusedSkips() {
  static std::vector<Skip> refused;
  return refused;
}

std::string CurrentTest() {
  const ::testing::TestInfo* test =
      ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(test->test_suite_name()) + "." + test->name();
}

// Notes every test that skipped itself, and why.
class SkipListener : public ::testing::EmptyTestEventListener {
 public:
  void OnTestPartResult(const ::testing::TestPartResult& part) override {
    if (part.skipped()) why_ += part.message();
  }
  void OnTestEnd(const ::testing::TestInfo& test) override {
    if (test.result()->Skipped()) {
      skips_.push_back(
          {std::string(test.test_suite_name()) + "." + test.name(), why_});
    }
    why_.clear();
  }

  const std::vector<Skip>& skips() const { return skips_; }

 private:
  std::string why_;
  std::vector<Skip> skips_;
};

// Prints the skips that RVK_ALLOW_SKIPS allowed, and those that were
// refused (the tests failed), under RVK_FAIL_ON_SKIP.
void ReportSkips(const std::vector<Skip>& allowed_skips) {
  const char* allowed = std::getenv("RVK_ALLOW_SKIPS");
  for (const Skip& skip : allowed_skips) {
    std::printf("skipped, as RVK_ALLOW_SKIPS allows: %s: %s\n",
                skip.test.c_str(), skip.why.c_str());
  }
  if (RefusedSkips().empty()) return;
  // What the variable holds as this process sees it, so that a run shows
  // whether anything on the way set it.
  std::printf(
      "FAILED: every test must run here, and these skipped "
      "(RVK_ALLOW_SKIPS may name those to allow; %s%s%s):\n",
      allowed ? "it is \"" : "it is not set", allowed ? allowed : "",
      allowed ? "\"" : "");
  for (const Skip& skip : RefusedSkips()) {
    std::printf("  %s: %s\n", skip.test.c_str(), skip.why.c_str());
  }
}

bool FailOnSkip() {
  const char* fail_on_skip = std::getenv("RVK_FAIL_ON_SKIP");
  return fail_on_skip && *fail_on_skip;
}

}  // namespace

namespace e2e {

bool SkipAllowed(const std::string& why) {
  if (!FailOnSkip()) return true;
  const char* allowed = std::getenv("RVK_ALLOW_SKIPS");
  const std::string test = CurrentTest();
  if (allowed && AnyMatches(allowed, test)) return true;
  RefusedSkips().push_back({test, why});
  return false;
}

}  // namespace e2e

int main(int argc, char** argv) {
  // Before anything else, so that no test starts on a narrowed key; a key
  // is narrowed now only where a run was stopped before it could put it
  // back.
  for (const std::string& key : e2e::SavedSecurity::Restore()) {
    std::printf(
        "put back the security of HKEY_CURRENT_USER\\%s, which an earlier "
        "run left narrowed\n",
        key.c_str());
  }
  if (argc == 2 && std::strcmp(argv[1], "--restore-security") == 0) return 0;
  if (argc == 3 && std::strcmp(argv[1], "--refuse") == 0) {
    e2e::SavedSecurity::Refuse(argv[2]);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--refuse-and-wait") == 0) {
    e2e::AddKey(e2e::kSentinels[1]);
    e2e::SavedSecurity::Refuse(argv[2]);
    std::printf(
        "narrowed %s; left HKEY_CURRENT_USER\\%s; waiting to be killed\n",
        argv[2], e2e::kSentinels[1]);
    std::fflush(stdout);
    Sleep(INFINITE);
  }
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) {
    std::fprintf(stderr, "end_to_end_tests: unknown argument %s\n", argv[1]);
    return 2;
  }

  auto* skips = new SkipListener;  // the listener list owns it
  ::testing::UnitTest::GetInstance()->listeners().Append(skips);
  if (std::getenv("RVK_E2E_NOISE")) {
    ::testing::AddGlobalTestEnvironment(new NoiseEnvironment);
  }
  const int status = RUN_ALL_TESTS();
  if (FailOnSkip()) {
    ReportSkips(skips->skips());
  } else if (status == 0 && !skips->skips().empty()) {
    return 77;
  }
  return status;
}
