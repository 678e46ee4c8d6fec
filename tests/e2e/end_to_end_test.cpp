// remove-vendor-key.exe on a real registry: each test builds keys through the
// registry functions, runs the program as a separate process, and compares
// the whole of HKEY_CURRENT_USER before and after.
//
// The same driver runs in every runtime: built for 64 bits, it runs the
// 64-bit program; built for 32 bits, it runs the 32-bit product on 64-bit
// Windows (WoW64) and on 32-bit Windows. It always works in the registry's
// 64-bit view, so under WoW64 it builds and checks what a 64-bit program
// sees; on 32-bit Windows that view is the only one.

// windows.h first: the other Windows headers build on it.
#include <windows.h>

#include <gtest/gtest.h>
#include <sddl.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

// The registry's own delete, for a symbolic link as such: RegDeleteKey
// would follow it.
extern "C" LONG NTAPI NtDeleteKey(HANDLE key);

namespace {

const char kVendor[] = "Software\\Pelmarith, Inc.";
// The target of links out of the vendor tree.
const char kOutside[] = "Software\\Pelmarith Outside";

// Keys with look-alike names beside the vendor key, and one at the root;
// they hold values, and every run must leave them as they are.
const char* const kBystanders[] = {
    "Software\\Pelmarith, Inc.2",
    "Software\\Pelmarith",
    "Software\\Pelmarith, Inc. Extra\\Child",
    "Pelmarith, Inc.",
};
// The vendor's keys for the whole machine, in the 64-bit view and where
// 64-bit Windows keeps 32-bit programs' keys apart.
const char* const kMachineKeys[] = {
    "Software\\Pelmarith, Inc.",
    "Software\\Wow6432Node\\Pelmarith, Inc.",
};

// Every key this driver opens or creates is in the 64-bit view.
constexpr REGSAM kView = KEY_WOW64_64KEY;

// How long the program may take; a hang fails in seconds.
constexpr DWORD kRunLimitMs = 15000;

std::wstring Widen(const std::string& text) {
  int length = MultiByteToWideChar(CP_ACP, 0, text.data(),
                                   static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(length, L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                      &wide[0], length);
  return wide;
}

std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) {
    out += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return out;
}

// ---------------------------------------------------------------------------
// A snapshot of every key and value below HKEY_CURRENT_USER. Links are taken
// as keys of their own, never followed.

struct Value {
  DWORD type;
  std::string data;
  bool operator==(const Value& other) const {
    return type == other.type && data == other.data;
  }
};
using Values = std::map<std::wstring, Value>;
using Snapshot = std::map<std::wstring, Values>;  // by key path

void Capture(HKEY key, const std::wstring& path, Snapshot* snapshot) {
  Values& values = (*snapshot)[path];
  DWORD sub_keys = 0, max_key = 0, value_count = 0, max_value_name = 0,
        max_data = 0;
  ASSERT_EQ(ERROR_SUCCESS,
            RegQueryInfoKeyW(key, /*lpClass=*/nullptr, /*lpcchClass=*/nullptr,
                             /*lpReserved=*/nullptr, &sub_keys, &max_key,
                             /*lpcbMaxClassLen=*/nullptr, &value_count,
                             &max_value_name, &max_data,
                             /*lpcbSecurityDescriptor=*/nullptr,
                             /*lpftLastWriteTime=*/nullptr))
      << Narrow(path);
  std::vector<wchar_t> name(std::max(max_key, max_value_name) + 2);
  std::vector<BYTE> data(max_data + 2);
  for (DWORD i = 0; i < value_count; ++i) {
    DWORD name_length = static_cast<DWORD>(name.size());
    DWORD data_length = static_cast<DWORD>(data.size());
    DWORD type = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumValueW(key, i, name.data(), &name_length,
                                           /*lpReserved=*/nullptr, &type,
                                           data.data(), &data_length))
        << Narrow(path);
    values[std::wstring(name.data(), name_length)] = Value{
        type, std::string(reinterpret_cast<char*>(data.data()), data_length)};
  }
  for (DWORD i = 0; i < sub_keys; ++i) {
    DWORD name_length = static_cast<DWORD>(name.size());
    ASSERT_EQ(ERROR_SUCCESS,
              RegEnumKeyExW(key, i, name.data(), &name_length,
                            /*lpReserved=*/nullptr, /*lpClass=*/nullptr,
                            /*lpcchClass=*/nullptr,
                            /*lpftLastWriteTime=*/nullptr))
        << Narrow(path);
    std::wstring child_name(name.data(), name_length);
    std::wstring child_path =
        path.empty() ? child_name : path + L"\\" + child_name;
    HKEY child;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExW(key, child_name.c_str(), REG_OPTION_OPEN_LINK,
                            KEY_READ | kView, &child))
        << Narrow(child_path);
    Capture(child, child_path, snapshot);
    RegCloseKey(child);
  }
}

Snapshot TakeSnapshot() {
  Snapshot snapshot;
  Capture(HKEY_CURRENT_USER, L"", &snapshot);
  return snapshot;
}

bool IsAtOrBelow(const std::wstring& path, const std::wstring& key) {
  if (path.size() < key.size()) return false;
  if (CompareStringOrdinal(path.c_str(), static_cast<int>(key.size()),
                           key.c_str(), static_cast<int>(key.size()),
                           /*bIgnoreCase=*/TRUE) != CSTR_EQUAL) {
    return false;
  }
  return path.size() == key.size() || path[key.size()] == L'\\';
}

// `before` without the keys at or below each of `gone`.
Snapshot Without(Snapshot before, const std::vector<std::string>& gone) {
  for (const std::string& key : gone) {
    const std::wstring wide = Widen(key);
    for (auto it = before.begin(); it != before.end();) {
      it = IsAtOrBelow(it->first, wide) ? before.erase(it) : std::next(it);
    }
  }
  return before;
}

// Every difference, one line each, so that a failure says what changed.
std::string Differences(const Snapshot& expected, const Snapshot& actual) {
  std::string out;
  for (const auto& key : expected) {
    auto found = actual.find(key.first);
    if (found == actual.end()) {
      out += "  missing key " + Narrow(key.first) + "\n";
    } else if (!(found->second == key.second)) {
      out += "  changed values of " + Narrow(key.first) + "\n";
    }
  }
  for (const auto& key : actual) {
    if (!expected.count(key.first)) {
      out += "  unexpected key " + Narrow(key.first) + "\n";
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Building and removing keys.

HKEY CreateKey(HKEY parent, const std::wstring& name, DWORD options = 0) {
  HKEY key = nullptr;
  LONG result = RegCreateKeyExW(
      parent, name.c_str(), /*Reserved=*/0, /*lpClass=*/nullptr,
      REG_OPTION_NON_VOLATILE | options, KEY_ALL_ACCESS | kView,
      /*lpSecurityAttributes=*/nullptr, &key, /*lpdwDisposition=*/nullptr);
  EXPECT_EQ(ERROR_SUCCESS, result) << Narrow(name);
  return key;
}

HKEY CreateKey(HKEY parent, const std::string& name) {
  return CreateKey(parent, Widen(name));
}

void SetValue(HKEY key, const char* name, DWORD type, const std::string& data) {
  EXPECT_EQ(ERROR_SUCCESS,
            RegSetValueExA(key, name, /*Reserved=*/0, type,
                           reinterpret_cast<const BYTE*>(data.data()),
                           static_cast<DWORD>(data.size())));
}

// Creates the key at `path` below `root`, one level at a time (the ANSI
// functions take paths up to MAX_PATH only), and returns it open.
HKEY OpenNewKey(HKEY root, const std::wstring& path, DWORD options = 0) {
  HKEY key = root;
  std::wstring::size_type start = 0;
  for (;;) {
    std::wstring::size_type end = path.find(L'\\', start);
    HKEY child = CreateKey(key, path.substr(start, end - start),
                           end == std::wstring::npos ? options : 0);
    if (key != root) RegCloseKey(key);
    key = child;
    if (end == std::wstring::npos) return key;
    start = end + 1;
  }
}

// Creates the key at `path` below HKEY_CURRENT_USER with one string value.
void AddKey(const std::wstring& path) {
  HKEY key = OpenNewKey(HKEY_CURRENT_USER, path);
  SetValue(key, "Name", REG_SZ, Narrow(path) + std::string(1, '\0'));
  RegCloseKey(key);
}

void AddKey(const std::string& path) { AddKey(Widen(path)); }

std::wstring UserSid() {
  HANDLE token;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  char buffer[256];
  DWORD size = sizeof(buffer);
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer, size, &size));
  CloseHandle(token);
  wchar_t* text = nullptr;
  EXPECT_TRUE(ConvertSidToStringSidW(
      reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text));
  std::wstring sid = text ? text : L"";
  LocalFree(text);
  return sid;
}

// Creates `path` as a registry symbolic link to `target`, both below
// HKEY_CURRENT_USER.
void AddLink(const std::string& path, const std::string& target) {
  HKEY link =
      OpenNewKey(HKEY_CURRENT_USER, Widen(path), REG_OPTION_CREATE_LINK);
  std::wstring to = L"\\Registry\\User\\" + UserSid() + L"\\" + Widen(target);
  EXPECT_EQ(ERROR_SUCCESS,
            RegSetValueExW(link, L"SymbolicLinkValue", /*Reserved=*/0, REG_LINK,
                           reinterpret_cast<const BYTE*>(to.data()),
                           static_cast<DWORD>(to.size() * sizeof(wchar_t))));
  RegCloseKey(link);
}

// Deletes `name` below `parent` with its whole sub-tree, taking links as
// keys of their own, so that a cycle or a link out of the tree is harmless.
void DeleteTestTree(HKEY parent, const std::wstring& name) {
  HKEY key;
  if (RegOpenKeyExW(parent, name.c_str(), REG_OPTION_OPEN_LINK,
                    KEY_READ | DELETE | kView, &key) != ERROR_SUCCESS) {
    return;
  }
  std::vector<std::wstring> children;
  wchar_t child[512];
  for (DWORD i = 0;; ++i) {
    DWORD length = 512;
    if (RegEnumKeyExW(key, i, child, &length, /*lpReserved=*/nullptr,
                      /*lpClass=*/nullptr, /*lpcchClass=*/nullptr,
                      /*lpftLastWriteTime=*/nullptr) != ERROR_SUCCESS) {
      break;
    }
    children.emplace_back(child, length);
  }
  for (const std::wstring& each : children) DeleteTestTree(key, each);
  NtDeleteKey(key);
  RegCloseKey(key);
}

std::string Below(const std::string& key) {
  return key.empty() ? kVendor : std::string(kVendor) + "\\" + key;
}

// V > A > {A1, A2}; V > B > {B1, B2}; V > C.
const char* const kSiblingTree[] = {"",  "A",     "A\\A1", "A\\A2",
                                    "B", "B\\B1", "B\\B2", "C"};
void AddSiblingTree() {
  for (const char* key : kSiblingTree) AddKey(Below(key));
}

// `levels` levels of `fan_out` keys named k0, k1, ... below `key`, each with
// a value.
void AddBalancedTree(HKEY key, int fan_out, int levels) {
  SetValue(key, "Data", REG_SZ, std::string("some data\0", 10));
  for (int i = 0; levels > 0 && i < fan_out; ++i) {
    HKEY child = CreateKey(key, "k" + std::to_string(i));
    AddBalancedTree(child, fan_out, levels - 1);
    RegCloseKey(child);
  }
}

// Whether `name` survives the trip through the ANSI code page, as it must
// for the program to open the name it enumerates.
bool FitsAnsiCodePage(const std::wstring& name) {
  char ansi[1024];
  int length =
      WideCharToMultiByte(CP_ACP, 0, name.data(), static_cast<int>(name.size()),
                          ansi, sizeof(ansi), nullptr, nullptr);
  return Widen(std::string(ansi, length)) == name;
}

// ---------------------------------------------------------------------------
// Running programs.

std::string BesideThisProgram(const char* file) {
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string self(path, length);
  return self.substr(0, self.find_last_of('\\') + 1) + file;
}

// Starts `file` from this program's folder with `arguments`, handles
// inherited, and standard output and error on `output` (if any).
PROCESS_INFORMATION Start(const char* file, const std::string& arguments,
                          HANDLE output, DWORD flags = 0) {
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
  if (!CreateProcessA(program.c_str(), &command_line[0],
                      /*lpProcessAttributes=*/nullptr,
                      /*lpThreadAttributes=*/nullptr, /*bInheritHandles=*/TRUE,
                      /*dwCreationFlags=*/flags, /*lpEnvironment=*/nullptr,
                      /*lpCurrentDirectory=*/nullptr, &startup, &process)) {
    ADD_FAILURE() << "CreateProcessA " << program << ": " << GetLastError();
  }
  CloseHandle(no_input);
  return process;
}

// Waits up to `limit_ms` for `process` to end, stopping it past that, and
// returns its exit code.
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

struct Outcome {
  DWORD exit_code = 0xFFFFFFFF;
  std::string output;  // standard output and standard error together
  DWORD crash = 0;     // the exception that ended it, if one did
};

// Debugs `process`, started with DEBUG_ONLY_THIS_PROCESS, until it ends,
// stopping it past `limit_ms`, and notes on `run` its exit code and the
// exception that ended it, if any. A crash must show even where the platform
// reports it with exit code 0, as Wine does for a stack overflow.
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
    DWORD status = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT:
        CloseHandle(event.u.CreateProcessInfo.hFile);
        break;
      case LOAD_DLL_DEBUG_EVENT:
        CloseHandle(event.u.LoadDll.hFile);
        break;
      case EXCEPTION_DEBUG_EVENT: {
        const EXCEPTION_DEBUG_INFO& exception = event.u.Exception;
        const DWORD code = exception.ExceptionRecord.ExceptionCode;
        // The loader's breakpoint for the debugger (and its WoW64 twin).
        if (exception.dwFirstChance &&
            (code == EXCEPTION_BREAKPOINT || code == 0x4000001F)) {
          break;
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

Outcome RunProgram(const std::string& arguments = "") {
  Outcome run;
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE read_end, write_end;
  if (!CreatePipe(&read_end, &write_end, &inherit, 1 << 16)) {
    ADD_FAILURE() << "CreatePipe: " << GetLastError();
    return run;
  }
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  PROCESS_INFORMATION process = Start("remove-vendor-key.exe", arguments,
                                      write_end, DEBUG_ONLY_THIS_PROCESS);
  CloseHandle(write_end);
  // The program prints nothing, so the pipe never fills while it runs; what
  // it did print is read once it has ended.
  if (process.hProcess) Watch(process, kRunLimitMs, &run);
  char buffer[4096];
  DWORD got;
  while (ReadFile(read_end, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
    run.output.append(buffer, got);
  }
  CloseHandle(read_end);
  return run;
}

// registry_writer, writing into the vendor tree until stopped or for
// `limit_ms`.
class Writer {
 public:
  explicit Writer(DWORD limit_ms) {
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    started_ = CreateEventA(&inherit, /*bManualReset=*/TRUE,
                            /*bInitialState=*/FALSE, nullptr);
    stop_ = CreateEventA(&inherit, TRUE, FALSE, nullptr);
    process_ =
        Start("registry_writer.exe",
              std::to_string(reinterpret_cast<ULONG_PTR>(started_)) + " " +
                  std::to_string(reinterpret_cast<ULONG_PTR>(stop_)) + " " +
                  std::to_string(limit_ms),
              /*output=*/nullptr);
    HANDLE either[] = {started_, process_.hProcess};
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, either,
                                                    /*bWaitAll=*/FALSE, 10000))
        << "the writer never wrote a key";
  }

  // Stops the writer; returns the number of keys it wrote.
  DWORD Stop() {
    SetEvent(stop_);
    DWORD written = Finish(process_, kRunLimitMs);
    CloseHandle(started_);
    CloseHandle(stop_);
    return written;
  }

 private:
  HANDLE started_;
  HANDLE stop_;
  PROCESS_INFORMATION process_;
};

// ---------------------------------------------------------------------------

void ExpectSilentExitZero(const Outcome& run) {
  EXPECT_EQ(0u, run.crash) << "crashed with exception 0x" << std::hex
                           << run.crash;
  EXPECT_EQ(0u, run.exit_code);
  EXPECT_EQ("", run.output);
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RemoveTestKeys();
    for (const char* key : kBystanders) AddKey(key);
  }

  void TearDown() override {
    RestoreSecurity();
    RemoveTestKeys();
  }

  static void RemoveTestKeys() {
    for (const char* key :
         {kVendor, kOutside, "Software\\Pelmarith, Inc. Extra"}) {
      DeleteTestTree(HKEY_CURRENT_USER, Widen(key));
    }
    for (const char* key : kBystanders) {
      DeleteTestTree(HKEY_CURRENT_USER, Widen(key));
    }
  }

  // Gives the key at `path` the security `sddl`; TearDown, or RunAndExpect
  // once the program has run, puts back what it had.
  void SetSecurity(const std::string& path, const char* sddl) {
    HKEY key;
    ASSERT_EQ(
        ERROR_SUCCESS,
        RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(),
                      /*ulOptions=*/0, READ_CONTROL | WRITE_DAC | kView, &key))
        << path;
    DWORD size = 0;
    RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size);
    std::vector<char> saved(size);
    ASSERT_EQ(ERROR_SUCCESS, RegGetKeySecurity(key, DACL_SECURITY_INFORMATION,
                                               saved.data(), &size));
    saved_security_.emplace_back(path, std::move(saved));
    PSECURITY_DESCRIPTOR security;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
        sddl, SDDL_REVISION_1, &security, nullptr));
    EXPECT_EQ(ERROR_SUCCESS,
              RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, security));
    LocalFree(security);
    RegCloseKey(key);
  }

  // Denies everyone both rights the program opens keys with.
  void Refuse(const std::string& path) {
    SetSecurity(path, "D:(D;;0x00010008;;;WD)(A;;KA;;;WD)");
  }

  // Puts back the security of every key that is still there.
  void RestoreSecurity() {
    for (auto& saved : saved_security_) {
      HKEY key;
      LONG result = RegOpenKeyExA(HKEY_CURRENT_USER, saved.first.c_str(),
                                  /*ulOptions=*/0, WRITE_DAC | kView, &key);
      if (result == ERROR_FILE_NOT_FOUND) continue;
      ASSERT_EQ(ERROR_SUCCESS, result) << saved.first;
      EXPECT_EQ(ERROR_SUCCESS, RegSetKeySecurity(key, DACL_SECURITY_INFORMATION,
                                                 saved.second.data()));
      RegCloseKey(key);
    }
    saved_security_.clear();
  }

  // Runs the program and checks that it is silent, exits 0, and leaves
  // `before` less the keys at or below each of `gone`.
  void RunAndExpect(const Snapshot& before,
                    const std::vector<std::string>& gone,
                    const std::string& arguments = "") {
    Outcome run = RunProgram(arguments);
    ExpectSilentExitZero(run);
    RestoreSecurity();
    Snapshot expected = Without(before, gone);
    Snapshot after = TakeSnapshot();
    EXPECT_TRUE(expected == after) << Differences(expected, after);
  }

  std::vector<std::pair<std::string, std::vector<char>>> saved_security_;
};

TEST_F(EndToEndTest, WithoutVendorKeyChangesNothing) {
  RunAndExpect(TakeSnapshot(), {});
}

TEST_F(EndToEndTest, ValuesOfEveryTypeGoWithTheKey) {
  HKEY vendor = CreateKey(HKEY_CURRENT_USER, kVendor);
  SetValue(vendor, "", REG_SZ, std::string("default\0", 8));
  SetValue(vendor, "Path", REG_EXPAND_SZ, std::string("%ProgramFiles%\0", 15));
  SetValue(vendor, "List", REG_MULTI_SZ, std::string("a\0b\0\0", 5));
  SetValue(vendor, "Blob", REG_BINARY, std::string("\x00\xff\x10", 3));
  SetValue(vendor, "Count", REG_DWORD, std::string("\x2a\0\0\0", 4));
  SetValue(vendor, "Big", REG_DWORD_BIG_ENDIAN, std::string("\0\0\0\x2a", 4));
  SetValue(vendor, "Wide", REG_QWORD, std::string("\1\0\0\0\0\0\0\x80", 8));
  SetValue(vendor, "None", REG_NONE, "");
  RegCloseKey(vendor);

  RunAndExpect(TakeSnapshot(), {kVendor});
}

TEST_F(EndToEndTest, RemovesVendorThenAThenB) {
  AddKey(Below("A\\B"));
  RunAndExpect(TakeSnapshot(), {kVendor});
}

TEST_F(EndToEndTest, RemovesNestedTreeWithSiblings) {
  for (const char* x : {"x", "Y", "z"}) {
    for (const char* y : {"1", "2", "3"}) {
      for (const char* z : {"alpha", "Beta"}) {
        AddKey(Below(std::string(x) + "\\" + y + "\\" + z));
      }
    }
  }
  RunAndExpect(TakeSnapshot(), {kVendor});
}

// The deepest the registry allows: Windows stops at 512 levels (Wine would
// go deeper). Paths that long do not fit the ANSI calls, so the chain is
// built one level at a time through handles.
TEST_F(EndToEndTest, RemovesChainAsDeepAsTheRegistryAllows) {
  HKEY key = CreateKey(HKEY_CURRENT_USER, kVendor);
  for (int depth = 3; depth <= 512; ++depth) {
    HKEY child = CreateKey(key, "level" + std::to_string(depth));
    RegCloseKey(key);
    key = child;
  }
  SetValue(key, "Bottom", REG_SZ, std::string("512\0", 4));
  RegCloseKey(key);

  RunAndExpect(TakeSnapshot(), {kVendor});
}

TEST_F(EndToEndTest, RemovesThousandsOfSiblings) {
  HKEY vendor = CreateKey(HKEY_CURRENT_USER, kVendor);
  for (int i = 0; i < 3000; ++i) {
    RegCloseKey(CreateKey(vendor, "sibling " + std::to_string(i)));
  }
  RegCloseKey(vendor);
  RunAndExpect(TakeSnapshot(), {kVendor});
}

TEST_F(EndToEndTest, RemovesKeysWithLongestAndUnusualNames) {
  for (const std::string& name :
       {std::string(255, 'L'), std::string("with space"),
        std::string("comma, and more"), std::string("dot.ted."),
        std::string("forward/slash"), std::string("caf\xe9 \xc4\xd6\xdc\xdf"),
        std::string("100% {braces} [brackets] 'quote' \"double\"")}) {
    AddKey(Below(name));
    AddKey(Below(name + "\\" + name.substr(0, 8)));
  }
  RunAndExpect(TakeSnapshot(), {kVendor});
}

TEST_F(EndToEndTest, FindsVendorKeyStoredInOtherLetterCase) {
  AddKey("SOFTWARE\\pelmarith, INC.\\Sub");
  RunAndExpect(TakeSnapshot(), {kVendor});
}

TEST_F(EndToEndTest, SecondRunFindsNothingAndChangesNothing) {
  AddSiblingTree();
  RunAndExpect(TakeSnapshot(), {kVendor});
  RunAndExpect(TakeSnapshot(), {});
}

struct Arguments {
  const char* name;
  std::string text;
};

void PrintTo(const Arguments& arguments, std::ostream* out) {
  *out << arguments.name;
}

class ArgumentsTest : public EndToEndTest,
                      public ::testing::WithParamInterface<Arguments> {};

TEST_P(ArgumentsTest, ChangeNothingAboutTheRun) {
  AddSiblingTree();
  RunAndExpect(TakeSnapshot(), {kVendor}, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    OfSeveralKinds, ArgumentsTest,
    ::testing::Values(Arguments{"Help", "/? --help -h"},
                      Arguments{"Switches", "/s /f /q -y"},
                      Arguments{"Wildcards", "* *.* ..\\*"},
                      Arguments{"OtherKey",
                                "\"HKCU\\Software\\Pelmarith, Inc.2\""},
                      Arguments{"EmptyQuotedAndLatin1", "\"\" '' \"caf\xe9\""},
                      Arguments{"Long", std::string(8000, 'x')}),
    [](const ::testing::TestParamInfo<Arguments>& param) {
      return std::string(param.param.name);
    });

// The program asks for DELETE and KEY_ENUMERATE_SUB_KEYS, nothing more.
// Here Software, the vendor key and every key of its tree grant only those
// (and what this test needs to put their security back), so an entry or a
// walk that asks for more, KEY_ALL_ACCESS say, is refused and leaves keys.
TEST_F(EndToEndTest, RemovesTreeWhoseKeysGrantNothingButWhatItAsksFor) {
  AddSiblingTree();
  Snapshot before = TakeSnapshot();
  // DELETE | KEY_ENUMERATE_SUB_KEYS | READ_CONTROL | WRITE_DAC, to everyone.
  const char kOnlyThat[] = "D:P(A;;0x00070008;;;WD)";
  SetSecurity("Software", kOnlyThat);
  for (const char* key : kSiblingTree) SetSecurity(Below(key), kOnlyThat);
  RunAndExpect(before, {kVendor});
}

// A name with characters outside the ANSI code page comes out of the ANSI
// enumeration with '?' in their place, and no key has that name: the open
// fails, and the walk stops there as at any refusal, promptly. The siblings
// before it go; it, the ones after it and the vendor key stay.
TEST_F(EndToEndTest, StopsAtSubKeyNamedOutsideTheAnsiCodePage) {
  const std::wstring vendor = Widen(kVendor) + L"\\";
  const std::wstring unreadable = L"\x0416\x0416 Cyrillic";
  ASSERT_FALSE(FitsAnsiCodePage(unreadable)) << "code page " << GetACP();
  for (const wchar_t* name : {L"alpha", L"beta", unreadable.c_str(),
                              L"\x20ac later", L"\x2122 later"}) {
    AddKey(vendor + name);
  }
  ASSERT_TRUE(FitsAnsiCodePage(L"\x20ac later\x2122"));

  RunAndExpect(TakeSnapshot(), {Below("alpha"), Below("beta")});
}

// Another process keeps adding keys and values inside the tree while the
// program removes it. The program may find new keys until the writer stops
// or refuse a key that gained a sub-key; either way it ends, silently with
// exit code 0, having changed nothing outside the tree. A second run, once
// the writer has stopped, removes what is left.
TEST_F(EndToEndTest, WriterAtTheSameTimeChangesNothingOutsideTheTree) {
  HKEY vendor = CreateKey(HKEY_CURRENT_USER, kVendor);
  AddBalancedTree(vendor, /*fan_out=*/10, /*levels=*/3);
  RegCloseKey(vendor);
  Snapshot before = TakeSnapshot();

  Writer writer(/*limit_ms=*/3000);
  Outcome run = RunProgram();
  EXPECT_LT(0u, writer.Stop());

  ExpectSilentExitZero(run);
  Snapshot outside = Without(before, {kVendor});
  Snapshot after = Without(TakeSnapshot(), {kVendor});
  EXPECT_TRUE(outside == after) << Differences(outside, after);
  RunAndExpect(before, {kVendor});
}

// The program removes the current user's vendor key as a 64-bit program
// sees it, also when it runs as a 32-bit program under WoW64, and nothing
// of the vendor's keys for the whole machine, in either view. (Wine-only:
// once HKEY_CURRENT_USER\Software has a Wow6432Node sub-key, Wine shows
// 32-bit programs that instead, where Windows shares Software between the
// views; so no test creates one there.)
TEST_F(EndToEndTest, LeavesTheMachineKeysInEveryView) {
  AddSiblingTree();
  std::vector<std::string> machine_keys;
  for (const char* key : kMachineKeys) {
    DeleteTestTree(HKEY_LOCAL_MACHINE, Widen(key));
    HKEY created = OpenNewKey(HKEY_LOCAL_MACHINE, Widen(key) + L"\\Child");
    SetValue(created, "Keep", REG_SZ, std::string("yes\0", 4));
    RegCloseKey(created);
  }

  RunAndExpect(TakeSnapshot(), {kVendor});

  for (const char* key : kMachineKeys) {
    HKEY child;
    EXPECT_EQ(ERROR_SUCCESS,
              RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                            (std::string(key) + "\\Child").c_str(),
                            /*ulOptions=*/0, KEY_READ | kView, &child))
        << key;
    RegCloseKey(child);
    DeleteTestTree(HKEY_LOCAL_MACHINE, Widen(key));
  }
}

// V > A; V > Sub > Loop, a link back to V; V > Z. The walk goes round the
// cycle until it is 512 levels deep, then stops: A is gone, the rest stays,
// and nothing crashes. (A walk that overflowed its stack here would leave
// the same keys, and on Wine would even exit with code 0: the runner's
// check for an unhandled exception is what tells them apart.)
TEST_F(EndToEndTest, StopsInALinkCycleWithoutCrashing) {
  AddKey(Below("A"));
  AddLink(Below("Sub\\Loop"), kVendor);
  AddKey(Below("Z"));
  RunAndExpect(TakeSnapshot(), {Below("A")});
}

// V > A; V > Out, a link to a key outside the tree; V > Z. The program
// follows the link, as the platform's own tree deleters do, and deletes the
// key it points to with its tree. The link then leads nowhere, and the walk
// stops at it: it, Z and V stay.
TEST_F(EndToEndTest, FollowsALinkOutOfTheTreeAndDeletesWhereItLeads) {
  AddKey(Below("A"));
  AddKey(std::string(kOutside) + "\\X\\Y");
  AddLink(Below("Out"), kOutside);
  AddKey(Below("Z"));
  RunAndExpect(TakeSnapshot(), {Below("A"), kOutside});
}

// A key whose security refuses the program, in the tree
//   V > A > {A1, A2}; V > B > {B1, B2}; V > C
// The keys enumerated before it are gone; it, the keys after it and all of
// its ancestors stay. Windows refuses DELETE through a key's security, Wine
// does not, so the key denies KEY_ENUMERATE_SUB_KEYS as well: on both, the
// program is then refused at the open.
struct Refusal {
  const char* name;
  const char* key;  // below V; "" is V itself
  std::vector<std::string> gone;
};

class RefusalTest : public EndToEndTest,
                    public ::testing::WithParamInterface<Refusal> {};

void PrintTo(const Refusal& refusal, std::ostream* out) {
  *out << refusal.name;
}

TEST_P(RefusalTest, LeavesRefusedKeyLaterSiblingsAndAncestors) {
  AddSiblingTree();
  Snapshot before = TakeSnapshot();
  Refuse(Below(GetParam().key));
  RunAndExpect(before, GetParam().gone);
}

INSTANTIATE_TEST_SUITE_P(
    AtEveryLevel, RefusalTest,
    ::testing::Values(Refusal{"AtVendorKey", "", {}},
                      Refusal{"InTheMiddle", "B", {Below("A")}},
                      Refusal{"AtLeaf", "B\\B2", {Below("A"), Below("B\\B1")}}),
    [](const ::testing::TestParamInfo<Refusal>& param) {
      return std::string(param.param.name);
    });

}  // namespace
