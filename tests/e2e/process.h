// Running the program under test, and the helper processes beside it, from
// the driver's own folder.

#ifndef REMOVE_VENDOR_KEY_TESTS_E2E_PROCESS_H_
#define REMOVE_VENDOR_KEY_TESTS_E2E_PROCESS_H_

#include <windows.h>

#include <string>

namespace e2e {

// How long a process the driver starts may take for what takes it a second
// or two on a quiet machine (the program's whole run, a helper's start or
// stop, a run of the driver itself), before it counts as hung and is
// stopped: the build's one step limit (tools/lib/limits.sh), which only a
// hang reaches. On the Windows runners it is the only limit.
constexpr DWORD kHangMs = RVK_STEP_LIMIT_MS;

// The path of `file` in the folder of this program.
std::string BesideThisProgram(const char* file);

// Starts `file` from this program's folder with `arguments`, handles
// inherited, and standard output and error on `output` (if any). A failure
// is reported to the running test and leaves the result empty.
PROCESS_INFORMATION Start(const char* file, const std::string& arguments,
                          HANDLE output, DWORD flags = 0);

// Waits up to `limit_ms` for `process` to end, stopping it past that (a
// failure of the running test), closes its handles and returns its exit
// code.
DWORD Finish(const PROCESS_INFORMATION& process, DWORD limit_ms);

struct Outcome {
  DWORD exit_code = 0xFFFFFFFF;
  std::string output;        // standard output and standard error together
  std::string debug_output;  // what it sent to its debugger
  DWORD crash = 0;           // the exception that ended it, if one did
};

// Debugs `process`, started with DEBUG_ONLY_THIS_PROCESS, until it ends,
// stopping it past `limit_ms`, and notes on `run` its exit code, what it
// sent to the debugger (OutputDebugString) and the exception that ended it,
// if any. A crash must show even where the platform reports it with exit
// code 0, as Wine does for a stack overflow. Events of other processes this
// thread debugs are let through and say nothing of `process`.
void Watch(const PROCESS_INFORMATION& process, DWORD limit_ms, Outcome* run);

// Runs `file` from this program's folder with `arguments` as its debugger
// (see Watch), for up to `limit_ms`, stopping it past that (a failure of the
// running test), and returns what it did: its exit code, what it wrote to
// standard output and standard error (one pipe for both, read once it has
// ended, so it must print less than the pipe's 64 KiB), what it sent to the
// debugger, and the exception that ended it, if one did. Its output is read
// until every end of the pipe is closed, for up to `limit_ms` more: output
// still open then (a process it started holds it, or it has not truly gone)
// is a failure of the running test, and what it printed so far is kept. A
// program that cannot be started is a failure of the running test, and its
// Outcome notes nothing.
Outcome RunWatched(const char* file, const std::string& arguments = "",
                   DWORD limit_ms = kHangMs);

// RunWatched on remove-vendor-key.exe: the program under test.
Outcome RunProgram(const std::string& arguments = "");

// A process from this program's folder that writes to the registry until
// stopped, until this program ends, or for `limit_ms` (INFINITE: no
// limit): registry_writer, or registry_noise. The
// constructor returns once it has made its first change (a failure of the
// running test if that takes kHangMs); with `output`, it puts
// there all the helper printed, which the helper does before that change,
// closing its standard output.
class Helper {
 public:
  Helper(const char* file, DWORD limit_ms, std::string* output = nullptr);

  // Stops the helper; returns the number of changes it made.
  DWORD Stop();

 private:
  HANDLE started_;
  HANDLE stop_;
  PROCESS_INFORMATION process_;
};

}  // namespace e2e

#endif  // REMOVE_VENDOR_KEY_TESTS_E2E_PROCESS_H_
