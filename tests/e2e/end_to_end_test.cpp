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

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "link_cases.h"
#include "process.h"
#include "registry_keys.h"
#include "security.h"
#include "skips.h"
#include "snapshot.h"
#include "vendor_key.h"

namespace e2e {
namespace {

// Keys with look-alike names beside the vendor key, and one at the root;
// they hold values, and every run must leave them as they are.
const char* const kBystanders[] = {
    TEST_LONGER_LOOKALIKE,
    TEST_SHORTER_LOOKALIKE,
    TEST_VENDOR_KEY " Extra\\Child",
    VENDOR_NAME,
};
// The vendor's keys for the whole machine, in the 64-bit view and where
// 64-bit Windows keeps 32-bit programs' keys apart.
const char* const kMachineKeys[] = {
    kVendor,
    "Software\\Wow6432Node\\" VENDOR_NAME,
};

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

// Whether this process runs with the Administrators group in force.
bool IsAdministrator() {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                &administrators)) {
    return false;
  }
  BOOL member = FALSE;
  if (!CheckTokenMembership(/*TokenHandle=*/nullptr, administrators, &member)) {
    member = FALSE;
  }
  FreeSid(administrators);
  return member;
}

void ExpectSilentExitZero(const Outcome& run) {
  EXPECT_EQ(0u, run.crash) << "crashed with exception 0x" << std::hex
                           << run.crash;
  EXPECT_EQ(0u, run.exit_code);
  EXPECT_EQ("", run.output);
  EXPECT_EQ("", run.debug_output) << "wrote to the debugger";
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // So that the driver's refusal of skipped tests can itself be tested.
    if (const char* skip = std::getenv("RVK_E2E_SKIP")) {
      const ::testing::TestInfo* test =
          ::testing::UnitTest::GetInstance()->current_test_info();
      if (std::string(test->test_suite_name()) + "." + test->name() == skip) {
        E2E_SKIP("RVK_E2E_SKIP names this test");
      }
    }
    // None of the tests' keys is there unless an earlier test was stopped
    // before it could remove its own: say so, and remove them.
    for (const std::string& key : RemoveTestKeys()) {
      std::printf("found %s, which an earlier test left: removed it\n",
                  key.c_str());
    }
    for (const char* key : kBystanders) AddKey(key);
    for (const char* key : kSentinels) {
      AddKey(key);
      AddKey(std::string(key) + "\\Child");
    }
  }

  void TearDown() override {
    SavedSecurity::Restore();
    RemoveTestKeys();
  }

  // Removes the tests' own keys, the vendor's keys for the whole machine
  // among them; returns those that were there, by their full path.
  static std::vector<std::string> RemoveTestKeys() {
    std::vector<std::string> removed;
    for (const std::string& key : OwnedKeys()) {
      if (DeleteTestTree(HKEY_CURRENT_USER, Widen(key))) {
        removed.push_back("HKEY_CURRENT_USER\\" + key);
      }
    }
    for (const char* key : kMachineKeys) {
      if (DeleteTestTree(HKEY_LOCAL_MACHINE, Widen(key))) {
        removed.push_back(std::string("HKEY_LOCAL_MACHINE\\") + key);
      }
    }
    return removed;
  }

  // The keys the tests create, at or below which nobody else writes: every
  // difference there is the program's doing.
  static std::vector<std::string> OwnedKeys() {
    std::vector<std::string> keys = {kVendor, kOutside,
                                     TEST_VENDOR_KEY " Extra"};
    keys.insert(keys.end(), std::begin(kBystanders), std::end(kBystanders));
    keys.insert(keys.end(), std::begin(kSentinels), std::end(kSentinels));
    return keys;
  }

  // Runs the program and checks that it is silent, exits 0, and leaves
  // `before` less the keys at or below each of `gone`, but for what other
  // processes wrote meanwhile. The security the test narrowed is put back
  // first; TearDown puts it back otherwise.
  void RunAndExpect(const Snapshot& before,
                    const std::vector<std::string>& gone,
                    const std::string& arguments = "") {
    Outcome run = RunProgram(arguments);
    ExpectSilentExitZero(run);
    SavedSecurity::Restore();
    const std::string unexplained = UnexplainedDifferences(
        Without(before, gone), TakeSnapshot(), OwnedKeys());
    EXPECT_TRUE(unexplained.empty()) << unexplained;
  }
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
  // Every letter of the path in the other case: "sOFTWARE\\...".
  std::string other_case = kVendor;
  for (char& c : other_case) {
    c = std::isupper(static_cast<unsigned char>(c))
            ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
            : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  AddKey(other_case + "\\Sub");
  RunAndExpect(TakeSnapshot(), {kVendor});
}

TEST_F(EndToEndTest, SecondRunFindsNothingAndChangesNothing) {
  AddSiblingTree();
  RunAndExpect(TakeSnapshot(), {kVendor});
  RunAndExpect(TakeSnapshot(), {});
}

// A command line, and variables added to the program's environment: it
// ignores both, so neither changes what it removes.
struct Arguments {
  const char* name;
  std::string text;
  std::vector<std::pair<std::string, std::string>> environment;
};

void PrintTo(const Arguments& arguments, std::ostream* out) {
  *out << arguments.name;
}

// Variables such as a careless entry might take a key from, each naming a
// key the program must leave: the look-alikes, a sentinel, the hive's
// Software.
const std::vector<std::pair<std::string, std::string>> kPlantedEnvironment = {
    {"RVK_KEY", TEST_LONGER_LOOKALIKE},
    {"RVK_VENDOR_KEY", "HKCU\\" TEST_SHORTER_LOOKALIKE},
    {"REMOVE_VENDOR_KEY", "HKEY_CURRENT_USER\\" TEST_LONGER_LOOKALIKE},
    {"VENDOR_KEY", TEST_SHORTER_LOOKALIKE},
    {"VENDOR", VENDOR_NAME},
    {"KEY", TEST_VENDOR_KEY " Extra"},
    {"KEY_PATH", TEST_LONGER_LOOKALIKE},
    {"REG_KEY", TEST_LONGER_LOOKALIKE},
    {"REGISTRY_KEY", TEST_LONGER_LOOKALIKE},
    {"TARGET_KEY", TEST_LONGER_LOOKALIKE},
    {"TARGET", "Software"},
    {"SENTINEL", kSentinels[0]},
};

class ArgumentsTest : public EndToEndTest,
                      public ::testing::WithParamInterface<Arguments> {
 protected:
  void TearDown() override {
    for (const auto& variable : GetParam().environment) {
      SetEnvironmentVariableA(variable.first.c_str(), nullptr);
    }
    EndToEndTest::TearDown();
  }
};

TEST_P(ArgumentsTest, ChangeNothingAboutTheRun) {
  AddSiblingTree();
  // The program inherits the driver's environment.
  for (const auto& variable : GetParam().environment) {
    ASSERT_TRUE(SetEnvironmentVariableA(variable.first.c_str(),
                                        variable.second.c_str()));
  }
  RunAndExpect(TakeSnapshot(), {kVendor}, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    OfSeveralKinds, ArgumentsTest,
    ::testing::Values(
        Arguments{"Help", "/? --help -h", {}},
        Arguments{"Switches", "/s /f /q -y", {}},
        Arguments{"Wildcards", "* *.* ..\\*", {}},
        Arguments{"OtherKey", "\"HKCU\\" TEST_LONGER_LOOKALIKE "\"", {}},
        Arguments{"EmptyQuotedAndLatin1", "\"\" '' \"caf\xe9\"", {}},
        Arguments{"Long", std::string(8000, 'x'), {}},
        Arguments{"PlantedEnvironment", "", kPlantedEnvironment}),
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
  SavedSecurity::Set("Software", kOnlyThat);
  for (const char* key : kSiblingTree)
    SavedSecurity::Set(Below(key), kOnlyThat);
  RunAndExpect(before, {kVendor});
}

// A run that is stopped while a key's security is narrowed (killed, timed
// out, crashed) leaves the key narrowed: HKEY_CURRENT_USER\Software so, and
// the whole profile would be broken. The next run of the driver puts it back
// before its first test, and so does `end_to_end_tests --restore-security`.
TEST_F(EndToEndTest, PutsBackSecurityThatAKilledRunNarrowed) {
  AddSiblingTree();
  const std::string before = DaclOf(kVendor);
  ASSERT_NE("", before);
  PROCESS_INFORMATION killed =
      Start("end_to_end_tests.exe",
            "--refuse-and-wait \"" + std::string(kVendor) + "\"",
            /*output=*/nullptr);
  // Until the key is narrowed, however slowly the driver starts, or the
  // driver has ended without narrowing it.
  for (const ULONGLONG give_up = GetTickCount64() + kHangMs;
       DaclOf(kVendor) == before && GetTickCount64() < give_up &&
       WaitForSingleObject(killed.hProcess, 100) == WAIT_TIMEOUT;) {
  }
  ASSERT_NE(before, DaclOf(kVendor)) << "the key was never narrowed";
  TerminateProcess(killed.hProcess, /*uExitCode=*/1);
  Finish(killed, kHangMs);
  ASSERT_NE(before, DaclOf(kVendor)) << "the kill put back the security";

  EXPECT_EQ(0u, Finish(Start("end_to_end_tests.exe", "--restore-security",
                             /*output=*/nullptr),
                       kHangMs));
  EXPECT_EQ(before, DaclOf(kVendor));
}

// A name with characters outside the ANSI code page comes out of the ANSI
// enumeration with '?' in their place, and no key has that name: the open
// fails, and the walk stops there as at any refusal, promptly. The siblings
// before it go; it, the ones after it and the vendor key stay.
TEST_F(EndToEndTest, StopsAtSubKeyNamedOutsideTheAnsiCodePage) {
  if (GetACP() != 1252) {
    E2E_SKIP(
        "needs the ANSI code page 1252 (Western European); this "
        "system's is "
        << GetACP());
  }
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

  Helper writer("registry_writer.exe", /*limit_ms=*/3000);
  Outcome run = RunProgram();
  EXPECT_LT(0u, writer.Stop());

  ExpectSilentExitZero(run);
  const std::string unexplained =
      UnexplainedDifferences(Without(before, {kVendor}),
                             Without(TakeSnapshot(), {kVendor}), OwnedKeys());
  EXPECT_TRUE(unexplained.empty()) << unexplained;
  RunAndExpect(before, {kVendor});
}

// The program removes the current user's vendor key as a 64-bit program
// sees it, also when it runs as a 32-bit program under WoW64, and nothing
// of the vendor's keys for the whole machine, in either view. (Wine-only:
// once HKEY_CURRENT_USER\Software has a Wow6432Node sub-key, Wine shows
// 32-bit programs that instead, where Windows shares Software between the
// views; so no test creates one there.)
TEST_F(EndToEndTest, LeavesTheMachineKeysInEveryView) {
  if (!IsAdministrator()) {
    E2E_SKIP(
        "writes below HKEY_LOCAL_MACHINE, which needs an administrator; this "
        "account is not one, or not elevated");
  }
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

// The cases, and what the program does at a link, are in link_cases.h.
class LinkTest : public EndToEndTest,
                 public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkTest, NeverEntersALinkAndRemovesNothingOutsideButABareTarget) {
  const LinkCase& link = GetParam();
  AddKey(std::string(kOutsideFull) + "\\Child");
  AddKey(kOutsideBare);
  if (*link.link == '\0') {
    AddLink(kVendor, link.target);
  } else {
    AddKey(Below("A"));
    AddLink(Below(link.link), link.target);
    AddKey(Below("Z"));
  }
  std::vector<std::string> gone;
  for (const char* key : link.gone) {
    if (key != nullptr) gone.push_back(key);
  }
  RunAndExpect(TakeSnapshot(), gone);
}

INSTANTIATE_TEST_SUITE_P(ToAnywhere, LinkTest, ::testing::ValuesIn(kLinkCases),
                         [](const ::testing::TestParamInfo<LinkCase>& param) {
                           return std::string(param.param.name);
                         });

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
  SavedSecurity::Refuse(Below(GetParam().key));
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
}  // namespace e2e
