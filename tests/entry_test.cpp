// The program's entry, src/main.cpp built in under the name
// RemoveVendorKeyMain, on the in-memory registry: what it names, and what it
// returns.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mem_registry.h"
#include "trace_checks.h"

int RemoveVendorKeyMain(int argc, char** argv, char** envp);

namespace {

using Lines = std::vector<std::string>;

// Calls the entry with a command line and an environment of its own.
int RunEntry() {
  char program[] = "remove-vendor-key.exe";
  char other_key[] = "Software\\Pelmarith, Inc.2";
  char variable[] = "PATH=C:\\Windows";
  char* argv[] = {program, other_key, nullptr};
  char* envp[] = {variable, nullptr};
  return RemoveVendorKeyMain(2, argv, envp);
}

TEST(EntryTest, RemovesExactlyTheVendorKeyOfTheCurrentUser) {
  memreg::MemRegistry registry;
  registry.SetValue("Software\\Pelmarith, Inc.\\A", "v", "1");
  registry.SetValue("Software\\Pelmarith, Inc.2", "v", "1");

  EXPECT_EQ(0, RunEntry());

  ASSERT_FALSE(registry.calls.empty());
  const memreg::Call& open = registry.calls.front();
  EXPECT_EQ(memreg::Call::kOpen, open.op);
  EXPECT_EQ(HKEY_CURRENT_USER, open.handle);
  EXPECT_EQ("Software\\Pelmarith, Inc.", open.name);
  const memreg::Call& remove = registry.calls[registry.calls.size() - 2];
  EXPECT_EQ("delete Software\\Pelmarith, Inc. = 0", remove.Summary());
  EXPECT_EQ(HKEY_CURRENT_USER, remove.handle);
  EXPECT_EQ("Software\\Pelmarith, Inc.", remove.name);
  ExpectWellFormedWalk(registry);
  EXPECT_EQ((Lines{"Software", "Software\\Pelmarith, Inc.2"}), registry.Keys());
}

TEST(EntryTest, ReturnsZeroWhenTheKeyIsAbsentOrRefused) {
  memreg::MemRegistry registry;
  EXPECT_EQ(0, RunEntry());
  EXPECT_EQ(Lines{"open Software\\Pelmarith, Inc. = 2"}, Summaries(registry));

  registry.CreateKey("Software\\Pelmarith, Inc.\\A");
  registry.FailDelete("Software\\Pelmarith, Inc.\\A", ERROR_ACCESS_DENIED);
  EXPECT_EQ(0, RunEntry());
  EXPECT_TRUE(registry.KeyExists("Software\\Pelmarith, Inc.\\A"));
}

}  // namespace
