// Tests of the driver's harness (process.h) on misbehaving_product.exe, a
// broken product: what the end-to-end tests check of the program under test
// (silence, exit code 0, no crash) holds only as far as RunWatched reports
// what the program did.

#include <windows.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "process.h"

namespace e2e {
namespace {

constexpr char kBroken[] = "misbehaving_product.exe";

// Expects `seen`, what the harness reported as `what` of `misbehaving_product
// how`, to hold `wanted`, or to be empty where `wanted` is; a failure's
// first line says which.
void ExpectHolds(const char* how, const char* what, const std::string& seen,
                 const std::string& wanted) {
  if (wanted.empty()) {
    EXPECT_TRUE(seen.empty()) << "misbehaving_product " << how << ": " << what
                              << " should be empty: \"" << seen << "\"";
  } else {
    EXPECT_TRUE(seen.find(wanted) != std::string::npos)
        << "misbehaving_product " << how << ": " << what << " lacks \""
        << wanted << "\": \"" << seen << "\"";
  }
}

// An exception code as Windows writes it, or "none" for 0.
std::string Exception(DWORD code) {
  if (code == 0) return "none";
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08lX",
                static_cast<unsigned long>(code));
  return text;
}

// Whatever the program prints, on either stream or to its debugger, is
// reported, and nothing where it prints nothing.
TEST(ProcessTest, ReportsWhatTheProgramPrinted) {
  struct Row {
    const char* how;
    const char* output;
    const char* debug_output;
  };
  const Row rows[] = {
      {"quiet", "", ""},
      {"stdout", "a line on standard output", ""},
      {"stderr", "a line on standard error", ""},
      {"debugger", "", "a line for the debugger"},
  };
  for (const Row& row : rows) {
    const Outcome run = RunWatched(kBroken, row.how);
    ExpectHolds(row.how, "its output (standard output and error)", run.output,
                row.output);
    ExpectHolds(row.how, "what it sent to its debugger", run.debug_output,
                row.debug_output);
    EXPECT_TRUE(run.crash == 0 && run.exit_code == 0)
        << "misbehaving_product " << row.how << " ended with exception "
        << Exception(run.crash) << " and exit code " << run.exit_code
        << "; expected none and 0";
  }
}

// Its exit code is reported, and a crash as the exception that ended it,
// whatever exit code the platform reports for it: Wine reports 0 for a
// stack overflow inside a system call, where a walk's would be.
TEST(ProcessTest, ReportsHowTheProgramEnded) {
  struct Row {
    const char* how;
    DWORD crash;
    DWORD exit_code;  // where it did not crash
  };
  const Row rows[] = {
      {"exit-3", 0, 3},
      {"overflow", EXCEPTION_STACK_OVERFLOW, 0},
      {"bad-write", EXCEPTION_ACCESS_VIOLATION, 0},
  };
  for (const Row& row : rows) {
    const Outcome run = RunWatched(kBroken, row.how);
    EXPECT_TRUE(run.crash == row.crash)
        << "misbehaving_product " << row.how << " ended with exception "
        << Exception(run.crash) << " (exit code " << run.exit_code
        << "); expected " << Exception(row.crash);
    if (row.crash == 0) {
      EXPECT_EQ(row.exit_code, run.exit_code)
          << "misbehaving_product " << row.how << ": its exit code";
    }
  }
}

// Output that a process the program started holds open past its end fails
// the test within the limit, and does not hold it: the driver would wait on
// the pipe for ever, past every limit of its own.
TEST(ProcessTest, FailsWhereTheProgramsOutputOutlivesIt) {
  Outcome run;
  EXPECT_NONFATAL_FAILURE(run = RunWatched(kBroken, "leave-child", 2000),
                          "its output was still open 2 s after it ended");
  EXPECT_EQ(0u, run.exit_code) << "misbehaving_product leave-child";
  // The child it left, stopped so that it leaves the prefix as it found it.
  const size_t at = run.output.find("child ");
  ASSERT_NE(std::string::npos, at)
      << "misbehaving_product leave-child: its output lacks \"child \": \""
      << run.output << "\"";
  const DWORD id = std::strtoul(run.output.c_str() + at + 6, nullptr, 10);
  HANDLE child = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
  ASSERT_NE(nullptr, child) << "OpenProcess " << id << ": " << GetLastError();
  TerminateProcess(child, 0);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(child, kHangMs));
  CloseHandle(child);
}

// Another process this thread debugs, whose end waits for its debugger as
// the program starts, is not taken for the program: the program runs, and
// its own exit code and output are reported.
TEST(ProcessTest, TellsTheProgramFromOtherProcessesItDebugs) {
  const PROCESS_INFORMATION other =
      Start(kBroken, "hold-output", nullptr, DEBUG_ONLY_THIS_PROCESS);
  ASSERT_NE(nullptr, other.hProcess);
  TerminateProcess(other.hProcess, 7);
  CloseHandle(other.hProcess);
  CloseHandle(other.hThread);
  const Outcome run = RunWatched(kBroken, "exit-3");
  EXPECT_EQ(3u, run.exit_code)
      << "misbehaving_product exit-3: its exit code, not the other's 7";
}

}  // namespace
}  // namespace e2e
