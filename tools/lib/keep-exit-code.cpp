// keep-exit-code: runs the program its command line names after its own
// name, waits for it to end, writes the program's exit code in decimal to
// the file RVK_EXIT_CODE_FILE names, and exits with that code itself.
//
// tools/wine.sh runs every program in a prefix of its own through this, so
// that a program's exit code is known before its Unix process ends. Wine's
// server kills (SIGKILL) a Unix process still there about half a second
// after its Windows process ended; on a crowded machine the process can
// take longer than that to finish its exit, and then its exit status says
// "killed" where the program had ended with its own code. The file keeps
// that code, whatever becomes of this process afterwards.
//
// The program gets its command line exactly as it was given here, and this
// program's standard input, output and error. Where it cannot be started,
// this says why on standard error, writes no file and exits 126.

#include <windows.h>

#include <stdio.h>

namespace {

// The command line after its first argument (this program's name), as the
// C runtime splits the first argument: up to the closing quote where it
// begins with one, else up to the first blank.
const wchar_t* AfterFirstArgument(const wchar_t* line) {
  if (*line == L'"') {
    ++line;
    while (*line != L'\0' && *line != L'"') ++line;
    if (*line == L'"') ++line;
  } else {
    while (*line != L'\0' && *line != L' ' && *line != L'\t') ++line;
  }
  while (*line == L' ' || *line == L'\t') ++line;
  return line;
}

// Writes CODE in decimal to the file PATH names; false where it cannot.
bool WriteCode(const wchar_t* path, DWORD code) {
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char text[16];
  int length = snprintf(text, sizeof text, "%lu\n", code);
  DWORD written = 0;
  bool ok = WriteFile(file, text, length, &written, nullptr) &&
            written == static_cast<DWORD>(length);
  return CloseHandle(file) && ok;
}

}  // namespace

#ifdef __MINGW32__
// The command line is passed on as it is: never expand wildcards in it.
extern "C" {
int _dowildcard = 0;
}
#endif

int main() {
  wchar_t path[MAX_PATH];
  DWORD length = GetEnvironmentVariableW(L"RVK_EXIT_CODE_FILE", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    fprintf(stderr, "keep-exit-code: RVK_EXIT_CODE_FILE is not set\n");
    return 126;
  }
  // The program runs as it would without this in between.
  SetEnvironmentVariableW(L"RVK_EXIT_CODE_FILE", nullptr);

  // CreateProcessW may write to the command line it is given.
  const wchar_t* rest = AfterFirstArgument(GetCommandLineW());
  size_t size = wcslen(rest) + 1;
  wchar_t* command = new wchar_t[size];

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process = {};
  // On a crowded machine Wine now and then loses a new process before it
  // has run any of its own code, and reports ERROR_INTERNAL_ERROR: that
  // says nothing of the program, so it is started again, twice at most.
  // Any other error, or the same one three times, is the caller's answer.
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 3; ++attempt) {
    wcscpy(command, rest);
    if (CreateProcessW(nullptr, command, nullptr, nullptr, TRUE, 0, nullptr,
                       nullptr, &startup, &process)) {
      error = ERROR_SUCCESS;
      break;
    }
    error = GetLastError();
    if (error != ERROR_INTERNAL_ERROR) break;
  }
  if (error != ERROR_SUCCESS) {
    fprintf(stderr, "keep-exit-code: cannot start %ls (error %lu)\n", command,
            error);
    return 126;
  }
  CloseHandle(process.hThread);

  DWORD code = 0;
  if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process.hProcess, &code)) {
    fprintf(stderr, "keep-exit-code: lost %ls (error %lu)\n", command,
            GetLastError());
    return 126;
  }
  if (!WriteCode(path, code)) {
    fprintf(stderr, "keep-exit-code: cannot write %ls (error %lu)\n", path,
            GetLastError());
    return 126;
  }
  ExitProcess(code);
}
