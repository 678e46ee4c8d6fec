// The end-to-end driver's entry.
//
//   end_to_end_tests [GTEST_FLAG...]       runs the tests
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
// With RVK_E2E_NOISE set in the environment, registry_noise writes below the
// busy keys of HKEY_CURRENT_USER for as long as the tests run, as other
// processes do on a live Windows profile.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "process.h"
#include "security.h"

namespace {

// The noise stops by itself after this long, should the driver not stop it.
constexpr DWORD kNoiseLimitMs = 20 * 60 * 1000;

class NoiseEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    noise_ = std::make_unique<e2e::Helper>("registry_noise.exe", kNoiseLimitMs);
  }
  void TearDown() override {
    std::printf("registry_noise made %lu changes while the tests ran\n",
                static_cast<unsigned long>(noise_->Stop()));
  }

 private:
  std::unique_ptr<e2e::Helper> noise_;
};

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
  if (std::getenv("RVK_E2E_NOISE")) {
    ::testing::AddGlobalTestEnvironment(new NoiseEnvironment);
  }
  return RUN_ALL_TESTS();
}
