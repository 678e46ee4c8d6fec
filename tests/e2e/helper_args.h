// The command line the end-to-end tests give the helper processes they
// start beside the program (registry_writer, registry_noise):
//
//   HELPER STARTED STOP DRIVER MILLISECONDS
//
// STARTED and STOP are inherited event handles, DRIVER an inherited handle
// of the driver's process, all in decimal. A helper sets STARTED once it
// has done its first piece of work, and stops when STOP is set, when the
// driver has ended (stopped by anything, its stopping the helper
// included), or after MILLISECONDS (4294967295, INFINITE: never),
// whichever comes first.

#ifndef REMOVE_VENDOR_KEY_TESTS_E2E_HELPER_ARGS_H_
#define REMOVE_VENDOR_KEY_TESTS_E2E_HELPER_ARGS_H_

#include <windows.h>

#include <cstdlib>

namespace e2e {

class HelperArgs {
 public:
  // Reads the command line; false when it is not the one above.
  bool Parse(int argc, char** argv) {
    if (argc != 5) return false;
    started_ = Handle(argv[1]);
    ends_[0] = Handle(argv[2]);
    ends_[1] = Handle(argv[3]);
    const ULONGLONG limit_ms = std::strtoull(argv[4], nullptr, 10);
    deadline_ = limit_ms == INFINITE ? ~0ull : GetTickCount64() + limit_ms;
    return true;
  }

  // Whether to go on: neither is STOP set nor has the driver ended within
  // `wait_ms`, and time is left.
  bool KeepGoing(DWORD wait_ms) const {
    return WaitForMultipleObjects(2, ends_, /*bWaitAll=*/FALSE, wait_ms) ==
               WAIT_TIMEOUT &&
           GetTickCount64() < deadline_;
  }

  void SetStarted() const { SetEvent(started_); }

 private:
  static HANDLE Handle(const char* text) {
    return reinterpret_cast<HANDLE>(
        static_cast<ULONG_PTR>(std::strtoull(text, nullptr, 10)));
  }

  HANDLE started_ = nullptr;
  HANDLE ends_[2] = {nullptr, nullptr};  // STOP, DRIVER
  ULONGLONG deadline_ = 0;
};

}  // namespace e2e

#endif  // REMOVE_VENDOR_KEY_TESTS_E2E_HELPER_ARGS_H_
