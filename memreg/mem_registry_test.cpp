#include "mem_registry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace memreg {
namespace {

// Enumerates the sub-key at `index` of `key` into `name`.
LONG EnumName(HKEY key, DWORD index, std::string* name, DWORD size = 256) {
  char buffer[512];
  DWORD length = size;
  LONG result = RegEnumKeyExA(
      key, index, buffer, &length, /*lpReserved=*/nullptr, /*lpClass=*/nullptr,
      /*lpcchClass=*/nullptr, /*lpftLastWriteTime=*/nullptr);
  if (result == ERROR_SUCCESS) *name = std::string(buffer, length);
  return result;
}

TEST(MemRegistryTest, NamesMatchAnyCaseAndEnumerateSortedWithoutCase) {
  MemRegistry registry;
  registry.CreateKey("Software\\beta");
  registry.CreateKey("Software\\Alpha\\x");
  registry.CreateKey("Software\\GAMMA");

  HKEY software;
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyExA(HKEY_CURRENT_USER, "SOFTWARE", /*ulOptions=*/0,
                          KEY_ENUMERATE_SUB_KEYS, &software));
  std::string name;
  EXPECT_EQ(ERROR_SUCCESS, EnumName(software, 0, &name));
  EXPECT_EQ("Alpha", name);
  EXPECT_EQ(ERROR_SUCCESS, EnumName(software, 2, &name));
  EXPECT_EQ("GAMMA", name);
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, EnumName(software, 3, &name));

  HKEY x;
  EXPECT_EQ(ERROR_SUCCESS,
            RegOpenKeyExA(software, "alpha\\X", /*ulOptions=*/0, DELETE, &x));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            RegOpenKeyExA(software, "alpha\\y", /*ulOptions=*/0, DELETE, &x));
  EXPECT_EQ(ERROR_ACCESS_DENIED, EnumName(x, 0, &name))
      << "opened without KEY_ENUMERATE_SUB_KEYS";
  EXPECT_EQ(0, registry.invalid_handle_calls);
  RegCloseKey(x);
  RegCloseKey(software);
  EXPECT_EQ(0, registry.OpenHandleCount());
}

TEST(MemRegistryTest, EnumerationNeedsRoomForNameAndTerminator) {
  MemRegistry registry;
  registry.CreateKey("abcd");

  std::string name;
  EXPECT_EQ(ERROR_MORE_DATA, EnumName(HKEY_CURRENT_USER, 0, &name, 4));
  EXPECT_EQ(ERROR_SUCCESS, EnumName(HKEY_CURRENT_USER, 0, &name, 5));
  EXPECT_EQ("abcd", name);
}

TEST(MemRegistryTest, DeletesOnlyKeysWithoutSubKeys) {
  MemRegistry registry;
  registry.SetValue("a\\b", "v", "1");

  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_CURRENT_USER, "a"));
  HKEY b;
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyExA(HKEY_CURRENT_USER, "A\\B", /*ulOptions=*/0,
                          DELETE | KEY_ENUMERATE_SUB_KEYS, &b));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_CURRENT_USER, "a\\b"));
  EXPECT_EQ(-1, registry.ValueCount("a\\b"));
  // The handle outlives its key.
  std::string name;
  EXPECT_EQ(ERROR_KEY_DELETED, EnumName(b, 0, &name));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_CURRENT_USER, "a"));
  EXPECT_TRUE(registry.Keys().empty());
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyA(HKEY_CURRENT_USER, "a"));
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(b));
}

TEST(MemRegistryTest, CountsCallsOnHandlesThatAreNotOpen) {
  MemRegistry registry;
  registry.CreateKey("a");
  HKEY a;
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyExA(HKEY_CURRENT_USER, "a", /*ulOptions=*/0,
                          KEY_ENUMERATE_SUB_KEYS, &a));
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(a));

  EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(a));
  std::string name;
  EXPECT_EQ(ERROR_INVALID_HANDLE, EnumName(a, 0, &name));
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegDeleteKeyA(a, "x"));
  EXPECT_EQ(3, registry.invalid_handle_calls);
  EXPECT_EQ("close <invalid>", registry.calls[2].Summary());
}

TEST(MemRegistryTest, InjectedFaultsHitTheirKeyOnly) {
  MemRegistry registry;
  registry.CreateKey("a\\b");
  registry.CreateKey("a\\c");
  registry.FailOpen("A\\B", 1);
  registry.FailEnum("a", 2);
  registry.FailDelete("a\\c", 3);

  HKEY key;
  EXPECT_EQ(1, RegOpenKeyExA(HKEY_CURRENT_USER, "a\\b", /*ulOptions=*/0, DELETE,
                             &key));
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyExA(HKEY_CURRENT_USER, "a", /*ulOptions=*/0,
                          KEY_ENUMERATE_SUB_KEYS, &key));
  std::string name;
  EXPECT_EQ(2, EnumName(key, 0, &name));
  EXPECT_EQ(3, RegDeleteKeyA(key, "c"));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(key, "b"));
  RegCloseKey(key);

  ASSERT_EQ(6u, registry.calls.size());
  EXPECT_EQ("open a\\b = 1", registry.calls[0].Summary());
  EXPECT_EQ("enum a [0] = 2", registry.calls[2].Summary());
  EXPECT_EQ("delete a\\c = 3", registry.calls[3].Summary());
  EXPECT_EQ((std::vector<std::string>{"a", "a\\c"}), registry.Keys());
}

TEST(MemRegistryTest, OpenAndDeleteFollowLinksToTheirTarget) {
  MemRegistry registry;
  registry.CreateKey("a\\b");
  registry.CreateKey("elsewhere\\x");
  registry.CreateLink("a\\link", "Elsewhere");
  registry.CreateLink("a\\loop", "a\\loop");

  HKEY key;
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyExA(HKEY_CURRENT_USER, "a\\link", /*ulOptions=*/0,
                          KEY_ENUMERATE_SUB_KEYS, &key));
  std::string name;
  EXPECT_EQ(ERROR_SUCCESS, EnumName(key, 0, &name));
  EXPECT_EQ("x", name);
  EXPECT_EQ("open a\\link = 0", registry.calls[0].Summary());
  RegCloseKey(key);
  // A link that leads back to itself cannot be resolved.
  EXPECT_EQ(1921, RegOpenKeyExA(HKEY_CURRENT_USER, "a\\loop", /*ulOptions=*/0,
                                DELETE, &key));

  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_CURRENT_USER, "a\\link\\x"));
  // Deleting through the link deletes its target; the link stays, and
  // leads nowhere.
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_CURRENT_USER, "a\\link"));
  EXPECT_EQ((std::vector<std::string>{"a", "a\\b", "a\\link", "a\\loop"}),
            registry.Keys());
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_CURRENT_USER, "a\\link",
                                                /*ulOptions=*/0, DELETE, &key));
}

TEST(MemRegistryTest, OpenLinkOpensTheLinkItselfWhichHasNoSubKeys) {
  MemRegistry registry;
  registry.CreateKey("elsewhere\\x");
  registry.CreateLink("a\\link", "elsewhere");
  registry.CreateLink("a\\via", "a");

  HKEY key;
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyExA(HKEY_CURRENT_USER, "a\\link", REG_OPTION_OPEN_LINK,
                          KEY_ENUMERATE_SUB_KEYS, &key));
  std::string name;
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, EnumName(key, 0, &name));
  RegCloseKey(key);
  // Only the last key of the path is taken as itself: "via" is followed.
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyExA(HKEY_CURRENT_USER, "a\\via\\link",
                          REG_OPTION_OPEN_LINK, KEY_ENUMERATE_SUB_KEYS, &key));
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, EnumName(key, 0, &name));
  // The delete by name follows the link, and a target with sub-keys refuses.
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_CURRENT_USER, "a\\link"));
  RegCloseKey(key);
  EXPECT_TRUE(registry.KeyExists("elsewhere\\x"));
  EXPECT_EQ(0, registry.OpenHandleCount());
}

TEST(MemRegistryTest, ACallPastTheBoundThrowsAndNamesIt) {
  MemRegistry registry;
  registry.max_calls = 3;
  std::string name;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, EnumName(HKEY_CURRENT_USER, 0, &name));
  }
  try {
    EnumName(HKEY_CURRENT_USER, 0, &name);
    ADD_FAILURE() << "no exception past the bound";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string::npos,
              std::string(error.what()).find("more than 3 registry calls"))
        << error.what();
    EXPECT_NE(std::string::npos, std::string(error.what()).find("enum  [0]"))
        << error.what();
  }
}

}  // namespace
}  // namespace memreg
