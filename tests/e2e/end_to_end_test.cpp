// remove-vendor-key.exe on a real registry: each test builds keys through the
// registry functions, runs the program as a separate process, and compares
// the whole of HKEY_CURRENT_USER before and after.

// windows.h first: the other Windows headers build on it.
#include <windows.h>

#include <gtest/gtest.h>
#include <sddl.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

const char kVendor[] = "Software\\Pelmarith, Inc.";

// Keys with look-alike names beside the vendor key, and one at the root;
// they hold values, and every run must leave them as they are.
const char* const kBystanders[] = {
    "Software\\Pelmarith, Inc.2",
    "Software\\Pelmarith",
    "Software\\Pelmarith, Inc. Extra\\Child",
    "Pelmarith, Inc.",
};

// ---------------------------------------------------------------------------
// A snapshot of every key and value below HKEY_CURRENT_USER.

struct Value {
  DWORD type;
  std::string data;
  bool operator==(const Value& other) const {
    return type == other.type && data == other.data;
  }
};
using Values = std::map<std::wstring, Value>;
using Snapshot = std::map<std::wstring, Values>;  // by key path

std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) {
    out += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return out;
}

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
    ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyExW(key, i, name.data(), &name_length,
                                           nullptr, nullptr, nullptr, nullptr))
        << Narrow(path);
    std::wstring child_name(name.data(), name_length);
    std::wstring child_path =
        path.empty() ? child_name : path + L"\\" + child_name;
    HKEY child;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(key, child_name.c_str(),
                                           /*ulOptions=*/0, KEY_READ, &child))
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

std::wstring Widen(const std::string& text) {
  int length = MultiByteToWideChar(CP_ACP, 0, text.data(),
                                   static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(length, L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                      &wide[0], length);
  return wide;
}

// `before` without the keys at or below each of `gone`.
Snapshot Without(Snapshot before, const std::vector<std::string>& gone) {
  for (const std::string& key : gone) {
    std::wstring wide = Widen(key);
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
// Building keys.

HKEY CreateKey(HKEY parent, const std::string& name) {
  HKEY key = nullptr;
  DWORD disposition;
  LONG result =
      RegCreateKeyExA(parent, name.c_str(), /*Reserved=*/0, /*lpClass=*/nullptr,
                      REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                      /*lpSecurityAttributes=*/nullptr, &key, &disposition);
  EXPECT_EQ(ERROR_SUCCESS, result) << name;
  return key;
}

void SetValue(HKEY key, const char* name, DWORD type, const std::string& data) {
  EXPECT_EQ(ERROR_SUCCESS,
            RegSetValueExA(key, name, /*Reserved=*/0, type,
                           reinterpret_cast<const BYTE*>(data.data()),
                           static_cast<DWORD>(data.size())));
}

// Creates the key at `path` below HKEY_CURRENT_USER, one level at a time
// (the ANSI functions take paths up to MAX_PATH only), with one string value.
void AddKey(const std::string& path) {
  HKEY key = HKEY_CURRENT_USER;
  std::string::size_type start = 0;
  for (;;) {
    std::string::size_type end = path.find('\\', start);
    HKEY child = CreateKey(key, path.substr(start, end - start));
    if (key != HKEY_CURRENT_USER) RegCloseKey(key);
    key = child;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  SetValue(key, "Name", REG_SZ, path + std::string(1, '\0'));
  RegCloseKey(key);
}

std::string Below(const std::string& key) {
  return key.empty() ? kVendor : std::string(kVendor) + "\\" + key;
}

// V > A > {A1, A2}; V > B > {B1, B2}; V > C.
void AddSiblingTree() {
  for (const char* key : {"A\\A1", "A\\A2", "B\\B1", "B\\B2", "C"}) {
    AddKey(Below(key));
  }
}

// ---------------------------------------------------------------------------
// Running the program.

struct Outcome {
  DWORD exit_code = 0xFFFFFFFF;
  std::string output;  // standard output and standard error together
};

std::string ProgramPath() {
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string self(path, length);
  return self.substr(0, self.find_last_of('\\') + 1) + "remove-vendor-key.exe";
}

Outcome RunProgram(const std::string& arguments = "") {
  Outcome run;
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE read_end, write_end;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
    ADD_FAILURE() << "CreatePipe: " << GetLastError();
    return run;
  }
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE no_input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ, &inherit,
                                OPEN_EXISTING, 0, nullptr);

  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = no_input;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  PROCESS_INFORMATION process = {};
  std::string program = ProgramPath();
  std::string command_line = "\"" + program + "\"";
  if (!arguments.empty()) command_line += " " + arguments;
  BOOL started = CreateProcessA(
      program.c_str(), &command_line[0], /*lpProcessAttributes=*/nullptr,
      /*lpThreadAttributes=*/nullptr, /*bInheritHandles=*/TRUE,
      /*dwCreationFlags=*/0, /*lpEnvironment=*/nullptr,
      /*lpCurrentDirectory=*/nullptr, &startup, &process);
  CloseHandle(write_end);
  CloseHandle(no_input);
  if (!started) {
    ADD_FAILURE() << "CreateProcessA " << program << ": " << GetLastError();
    CloseHandle(read_end);
    return run;
  }
  char buffer[4096];
  DWORD got;
  while (ReadFile(read_end, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
    run.output.append(buffer, got);
  }
  CloseHandle(read_end);
  WaitForSingleObject(process.hProcess, INFINITE);
  GetExitCodeProcess(process.hProcess, &run.exit_code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return run;
}

// ---------------------------------------------------------------------------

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
    RegDeleteTreeA(HKEY_CURRENT_USER, kVendor);
    for (const char* key : kBystanders) RegDeleteTreeA(HKEY_CURRENT_USER, key);
    RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Pelmarith, Inc. Extra");
  }

  // Denies everyone the rights the program opens keys with; restored in
  // TearDown.
  void Refuse(const std::string& path) {
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), /*ulOptions=*/0,
                            READ_CONTROL | WRITE_DAC, &key));
    DWORD size = 0;
    RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size);
    std::vector<char> saved(size);
    ASSERT_EQ(ERROR_SUCCESS, RegGetKeySecurity(key, DACL_SECURITY_INFORMATION,
                                               saved.data(), &size));
    saved_security_.emplace_back(path, std::move(saved));
    PSECURITY_DESCRIPTOR deny;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
        "D:(D;;0x00010008;;;WD)(A;;KA;;;WD)", SDDL_REVISION_1, &deny, nullptr));
    EXPECT_EQ(ERROR_SUCCESS,
              RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, deny));
    LocalFree(deny);
    RegCloseKey(key);
  }

  void RestoreSecurity() {
    for (auto& saved : saved_security_) {
      HKEY key;
      ASSERT_EQ(ERROR_SUCCESS,
                RegOpenKeyExA(HKEY_CURRENT_USER, saved.first.c_str(),
                              /*ulOptions=*/0, WRITE_DAC, &key));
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
    EXPECT_EQ(0u, run.exit_code);
    EXPECT_EQ("", run.output);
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

// The deepest the registry allows. Paths that long do not fit the ANSI
// calls, so the chain is built one level at a time through handles.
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
  *out << arguments.text.substr(0, 40);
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
                      Arguments{"EmptyAndQuoted", "\"\" '' \"caf\xe9\""},
                      Arguments{"Long", std::string(8000, 'x')}),
    [](const ::testing::TestParamInfo<Arguments>& param) {
      return std::string(param.param.name);
    });

// A key whose security refuses the program, in the tree
//   V > A > {A1, A2}; V > B > {B1, B2}; V > C
// The keys enumerated before it are gone; it, the keys after it and all of
// its ancestors stay.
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
