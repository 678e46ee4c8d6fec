#include "process.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace e2e {

std::string BesideThisProgram(const char* file) {
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string self(path, length);
  return self.substr(0, self.find_last_of('\\') + 1) + file;
}

PROCESS_INFORMATION Start(const char* file, const std::string& arguments,
                          HANDLE output, DWORD flags) {
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE no_input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ, &inherit,
                                OPEN_EXISTING, 0, nullptr);
  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = no_input;
  startup.hStdOutput = output;
  startup.hStdError = output;
  PROCESS_INFORMATION process = {};
  std::string program = BesideThisProgram(file);
  std::string command_line = "\"" + program + "\"";
  if (!arguments.empty()) command_line += " " + arguments;
  // Wine now and then fails to start a program that is there with
  // ERROR_INTERNAL_ERROR (seen once in a dozen whole runs of the suite):
  // that says nothing of the program, so it is started again, twice at most.
  // Any other error, or the same one three times, fails the test.
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string mutable_line = command_line;  // CreateProcessA may write it
    if (CreateProcessA(program.c_str(), &mutable_line[0],
                       /*lpProcessAttributes=*/nullptr,
                       /*lpThreadAttributes=*/nullptr,
                       /*bInheritHandles=*/TRUE, /*dwCreationFlags=*/flags,
                       /*lpEnvironment=*/nullptr,
                       /*lpCurrentDirectory=*/nullptr, &startup, &process)) {
      error = ERROR_SUCCESS;
      break;
    }
    error = GetLastError();
    if (error != ERROR_INTERNAL_ERROR) break;
  }
  if (error != ERROR_SUCCESS) {
    ADD_FAILURE() << "CreateProcessA " << program << ": " << error;
  }
  CloseHandle(no_input);
  return process;
}

DWORD Finish(const PROCESS_INFORMATION& process, DWORD limit_ms) {
  DWORD exit_code = 0xFFFFFFFF;
  if (!process.hProcess) return exit_code;
  if (WaitForSingleObject(process.hProcess, limit_ms) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "still running after " << limit_ms / 1000 << " s: stopped";
    TerminateProcess(process.hProcess, exit_code);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  GetExitCodeProcess(process.hProcess, &exit_code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return exit_code;
}

namespace {

// The loader's breakpoint for the debugger (and its WoW64 twin).
bool IsLoaderBreakpoint(const EXCEPTION_DEBUG_INFO& exception) {
  const DWORD code = exception.ExceptionRecord.ExceptionCode;
  return exception.dwFirstChance &&
         (code == EXCEPTION_BREAKPOINT || code == 0x4000001F);
}

// Closes the file an event hands the debugger, if it hands one.
void CloseEventFile(const DEBUG_EVENT& event) {
  if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT) {
    CloseHandle(event.u.CreateProcessInfo.hFile);
  } else if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT) {
    CloseHandle(event.u.LoadDll.hFile);
  }
}

}  // namespace

void Watch(const PROCESS_INFORMATION& process, DWORD limit_ms, Outcome* run) {
  const ULONGLONG deadline = GetTickCount64() + limit_ms;
  for (bool stopped = false;;) {
    const ULONGLONG now = GetTickCount64();
    DEBUG_EVENT event;
    if (!WaitForDebugEvent(
            &event, stopped ? INFINITE
                            : static_cast<DWORD>(now < deadline ? deadline - now
                                                                : 0))) {
      ADD_FAILURE() << "still running after " << limit_ms / 1000
                    << " s: stopped";
      TerminateProcess(process.hProcess, 0xFFFFFFFF);
      stopped = true;
      continue;
    }
    // This thread may debug other processes too, whose events wait for it
    // (one that an earlier run left, and that was stopped since): they are
    // let through, and say nothing of the program. Taken for the program's,
    // another's end would end the watch while the program still waits on
    // its first event, holding its output open.
    CloseEventFile(event);
    if (event.dwProcessId != process.dwProcessId) {
      // As if no debugger were there.
      const bool exception = event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT &&
                             !IsLoaderBreakpoint(event.u.Exception);
      ContinueDebugEvent(event.dwProcessId, event.dwThreadId,
                         exception ? DBG_EXCEPTION_NOT_HANDLED : DBG_CONTINUE);
      continue;
    }
    DWORD status = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      case OUTPUT_DEBUG_STRING_EVENT: {
        // A message to the debugger is output too.
        const OUTPUT_DEBUG_STRING_INFO& message = event.u.DebugString;
        std::string text(std::min<WORD>(message.nDebugStringLength, 1024) *
                             (message.fUnicode ? sizeof(wchar_t) : 1),
                         '\0');
        SIZE_T got = 0;
        ReadProcessMemory(process.hProcess, message.lpDebugStringData, &text[0],
                          text.size(), &got);
        text.resize(got);
        run->debug_output += text.empty() ? "(unreadable)" : text;
        break;
      }
      case EXCEPTION_DEBUG_EVENT: {
        const EXCEPTION_DEBUG_INFO& exception = event.u.Exception;
        const DWORD code = exception.ExceptionRecord.ExceptionCode;
        if (IsLoaderBreakpoint(exception)) break;
        // How the debug output functions reach a debugger that does not
        // take them as OUTPUT_DEBUG_STRING_EVENT (ANSI and Unicode).
        if (code == 0x40010006 || code == 0x4001000A) {
          run->debug_output += "(debug output exception)";
        }
        status = DBG_EXCEPTION_NOT_HANDLED;
        if (!exception.dwFirstChance || code == EXCEPTION_STACK_OVERFLOW) {
          if (run->crash == 0) run->crash = code;
        }
        break;
      }
      case EXIT_PROCESS_DEBUG_EVENT:
        run->exit_code = event.u.ExitProcess.dwExitCode;
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
        return;
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
  }
}

Outcome RunWatched(const char* file, const std::string& arguments,
                   DWORD limit_ms) {
  Outcome run;
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE read_end, write_end;
  if (!CreatePipe(&read_end, &write_end, &inherit, 1 << 16)) {
    ADD_FAILURE() << "CreatePipe: " << GetLastError();
    return run;
  }
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  PROCESS_INFORMATION process =
      Start(file, arguments, write_end, DEBUG_ONLY_THIS_PROCESS);
  CloseHandle(write_end);
  // The program prints little, so the pipe never fills while it runs; what
  // it did print is read once it has ended.
  if (process.hProcess) Watch(process, limit_ms, &run);
  // Only what is there is read, so that a pipe someone still holds open
  // cannot hold the test past the limit.
  const ULONGLONG deadline = GetTickCount64() + limit_ms;
  char buffer[4096];
  for (;;) {
    DWORD available = 0, got = 0;
    // Fails once every writer has closed its end and nothing is left.
    if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr)) {
      break;
    }
    if (available > 0) {
      if (!ReadFile(read_end, buffer,
                    sizeof(buffer) < available ? sizeof(buffer) : available,
                    &got, nullptr) ||
          got == 0) {
        break;
      }
      run.output.append(buffer, got);
    } else if (GetTickCount64() >= deadline) {
      ADD_FAILURE() << "its output was still open " << limit_ms / 1000
                    << " s after it ended: a process it started holds it,"
                    << " or it has not gone";
      break;
    } else {
      Sleep(10);
    }
  }
  CloseHandle(read_end);
  return run;
}

Outcome RunProgram(const std::string& arguments) {
  return RunWatched("remove-vendor-key.exe", arguments);
}

Helper::Helper(const char* file, DWORD limit_ms, std::string* output) {
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  started_ = CreateEventA(&inherit, /*bManualReset=*/TRUE,
                          /*bInitialState=*/FALSE, nullptr);
  stop_ = CreateEventA(&inherit, TRUE, FALSE, nullptr);
  HANDLE read_end = nullptr, write_end = nullptr;
  if (output && CreatePipe(&read_end, &write_end, &inherit, 1 << 16)) {
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  }
  // This process, for the helper to stop when it ends, however it ends.
  HANDLE driver = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(),
                  &driver, SYNCHRONIZE, /*bInheritHandle=*/TRUE, 0);
  auto number = [](HANDLE handle) {
    return std::to_string(reinterpret_cast<ULONG_PTR>(handle));
  };
  process_ = Start(file,
                   number(started_) + " " + number(stop_) + " " +
                       number(driver) + " " + std::to_string(limit_ms),
                   write_end);
  if (driver) CloseHandle(driver);
  if (write_end) CloseHandle(write_end);
  // What it prints comes first, and is read to its end, however long the
  // helper takes to get there: it closes its output before its first
  // change, or by ending. The pipe's write end is the helper's alone.
  if (read_end) {
    char buffer[4096];
    DWORD got;
    while (process_.hProcess &&
           ReadFile(read_end, buffer, sizeof(buffer), &got, nullptr) &&
           got > 0) {
      output->append(buffer, got);
    }
    CloseHandle(read_end);
  }
  HANDLE either[] = {started_, process_.hProcess};
  EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, either,
                                                  /*bWaitAll=*/FALSE, kHangMs))
      << file << " never made a change";
}

DWORD Helper::Stop() {
  SetEvent(stop_);
  DWORD written = Finish(process_, kHangMs);
  CloseHandle(started_);
  CloseHandle(stop_);
  return written;
}

}  // namespace e2e
