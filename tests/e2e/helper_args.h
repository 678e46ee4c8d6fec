// The command line the end-to-end tests give the helper processes they
// start beside the program (registry_writer, registry_noise):
//
//   HELPER STARTED STOP MILLISECONDS
//
// STARTED and STOP are inherited event handles, in decimal. A helper sets
// STARTED once it has done its first piece of work, and stops when STOP is
// set or after MILLISECONDS, whichever comes first.

#ifndef REMOVE_VENDOR_KEY_TESTS_E2E_HELPER_ARGS_H_
#define REMOVE_VENDOR_KEY_TESTS_E2E_HELPER_ARGS_H_

#include <windows.h>

#include <cstdlib>

namespace e2e {

class HelperArgs {
 public:
  // Reads the command line; false when it is not the one above.
  bool Parse(int argc, char** argv) {
    if (argc != 4) return false;
    started_ = Handle(argv[1]);
    stop_ = Handle(argv[2]);
    deadline_ = GetTickCount64() + std::strtoull(argv[3], nullptr, 10);
    return true;
  }

  // Whether to go on: STOP is not set within `wait_ms`, and time is left.
  bool KeepGoing(DWORD wait_ms) const {
    return WaitForSingleObject(stop_, wait_ms) == WAIT_TIMEOUT &&
           GetTickCount64() < deadline_;
  }

  void SetStarted() const { SetEvent(started_); }

 private:
  static HANDLE Handle(const char* text) {
    return reinterpret_cast<HANDLE>(
        static_cast<ULONG_PTR>(std::strtoull(text, nullptr, 10)));
  }

  HANDLE started_ = nullptr;
  HANDLE stop_ = nullptr;
  ULONGLONG deadline_ = 0;
};

}  // namespace e2e

#endif  // REMOVE_VENDOR_KEY_TESTS_E2E_HELPER_ARGS_H_
