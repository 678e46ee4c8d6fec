// The walk allocates nothing: each level holds its handle and its name
// buffer on the stack. walk_meter counts the heap allocations made during a
// walk outside the registry functions, which the in-memory registry makes
// for its own bookkeeping.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "delete_key_tree.h"
#include "mem_registry.h"
#include "vendor_key.h"
#include "walk_meter.h"

namespace {

TEST(AllocationTest, TheCountSeesAllocationsOutsideTheRegistryOnly) {
  memreg::MemRegistry registry;
  registry.CreateKey("Software\\a");

  walk_meter::Start();
  delete new int(1);
  std::free(std::malloc(8));
  std::free(std::calloc(1, 8));
  EXPECT_EQ(3, walk_meter::Stop().allocations);

  walk_meter::Start();
  HKEY key;
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\a", /*ulOptions=*/0,
                          KEY_ENUMERATE_SUB_KEYS, &key));
  RegCloseKey(key);
  const walk_meter::Reading reading = walk_meter::Stop();
  EXPECT_EQ(0, reading.allocations);
  EXPECT_EQ(2, reading.registry_calls);
}

TEST(AllocationTest, WalkOfHundredsOfKeysAllocatesNothing) {
  memreg::MemRegistry registry;
  // 7 + 49 + 343 keys below the vendor key, with names of every length
  // from 3 to 252, so that no name fits a small-string buffer by chance.
  int count = 0;
  for (int a = 0; a < 7; ++a) {
    for (int b = 0; b < 7; ++b) {
      for (int c = 0; c < 7; ++c) {
        const std::string name(1 + count++ % 250, 'k');
        registry.CreateKey(std::string(kVendor) + "\\" + std::to_string(a) +
                           "\\" + std::to_string(b) + "\\" + name + "." +
                           std::to_string(c));
      }
    }
  }

  walk_meter::Start();
  const LONG result = DeleteKeyTree(HKEY_CURRENT_USER, kVendor);
  const walk_meter::Reading reading = walk_meter::Stop();

  EXPECT_EQ(ERROR_SUCCESS, result);
  EXPECT_EQ(0, reading.allocations);
  EXPECT_FALSE(registry.KeyExists(kVendor));
}

}  // namespace
