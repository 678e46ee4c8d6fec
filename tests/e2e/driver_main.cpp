// The end-to-end driver's entry.
//
//   end_to_end_tests [--fail-on-skip] [GTEST_FLAG...]
//                                          runs the tests
//   end_to_end_tests --restore-security    puts back the security of keys
//                                          that a stopped run left narrowed
//   end_to_end_tests --refuse KEY          narrows KEY below
//                                          HKEY_CURRENT_USER so that it
//                                          refuses the program, until the
//                                          above puts it back
//   end_to_end_tests --refuse-and-wait KEY the same, then waits to be
//                                          killed (for the test of the
//                                          above)
//
// With --fail-on-skip, a test that skipped itself fails the run (exit code
// 1), unless RVK_ALLOW_SKIPS names it: a list of test names
// (Suite.Name, or Prefix/Suite.Name/Instance), separated by ':' and with
// '*' for any characters, as in --gtest_filter. The Windows job runs it so,
// since every test can run there.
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
#include "security.h"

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

// Notes every test that skipped itself, and why.
class SkipListener : public ::testing::EmptyTestEventListener {
 public:
  struct Skip {
    std::string test;
    std::string why;
  };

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

// Prints the skips RVK_ALLOW_SKIPS does not name, and returns how many.
int ReportSkips(const std::vector<SkipListener::Skip>& skips) {
  const char* allowed = std::getenv("RVK_ALLOW_SKIPS");
  int refused = 0;
  for (const SkipListener::Skip& skip : skips) {
    if (allowed && e2e::AnyMatches(allowed, skip.test)) {
      std::printf("skipped, as RVK_ALLOW_SKIPS allows: %s: %s\n",
                  skip.test.c_str(), skip.why.c_str());
      continue;
    }
    if (refused++ == 0) {
      // What the variable holds as this process sees it, so that a run
      // shows whether anything on the way set it.
      std::printf(
          "FAILED: every test must run here, and these skipped "
          "(RVK_ALLOW_SKIPS may name those to allow; %s%s%s):\n",
          allowed ? "it is \"" : "it is not set", allowed ? allowed : "",
          allowed ? "\"" : "");
    }
    std::printf("  %s: %s\n", skip.test.c_str(), skip.why.c_str());
  }
  return refused;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else, so that no test starts on a narrowed key.
  e2e::SavedSecurity::Restore();
  if (argc == 2 && std::strcmp(argv[1], "--restore-security") == 0) return 0;
  if (argc == 3 && std::strcmp(argv[1], "--refuse") == 0) {
    e2e::SavedSecurity::Refuse(argv[2]);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--refuse-and-wait") == 0) {
    e2e::SavedSecurity::Refuse(argv[2]);
    Sleep(INFINITE);
  }
  ::testing::InitGoogleTest(&argc, argv);
  bool fail_on_skip = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fail-on-skip") == 0) {
      fail_on_skip = true;
    } else {
      std::fprintf(stderr, "end_to_end_tests: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  auto* skips = new SkipListener;  // the listener list owns it
  ::testing::UnitTest::GetInstance()->listeners().Append(skips);
  if (std::getenv("RVK_E2E_NOISE")) {
    ::testing::AddGlobalTestEnvironment(new NoiseEnvironment);
  }
  const int status = RUN_ALL_TESTS();
  if (fail_on_skip && ReportSkips(skips->skips()) > 0) return 1;
  return status;
}
