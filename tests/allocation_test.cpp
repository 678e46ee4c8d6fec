// The walk allocates nothing: each level holds its handle and its name
// buffer on the stack. This counts the heap allocations made during a walk
// outside the registry functions: operator new (replaced here) and malloc,
// calloc and realloc (wrapped at link time, with the registry functions,
// since the in-memory registry allocates for its own bookkeeping).

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "delete_key_tree.h"
#include "mem_registry.h"

namespace {

bool counting = false;
int in_registry = 0;
long allocations = 0;

void Note() {
  if (counting && in_registry == 0) ++allocations;
}

// Marks a registry call for as long as it runs.
struct InRegistry {
  InRegistry() { ++in_registry; }
  ~InRegistry() { --in_registry; }
};

}  // namespace

extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* block, std::size_t size);
LONG __real_RegOpenKeyExA(HKEY key, LPCSTR name, DWORD options, REGSAM access,
                          PHKEY result);
LONG __real_RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD length,
                          LPDWORD reserved, LPSTR class_name,
                          LPDWORD class_length, PFILETIME time);
LONG __real_RegDeleteKeyA(HKEY key, LPCSTR name);
LONG __real_RegCloseKey(HKEY key);

void* __wrap_malloc(std::size_t size) {
  Note();
  return __real_malloc(size);
}
void* __wrap_calloc(std::size_t count, std::size_t size) {
  Note();
  return __real_calloc(count, size);
}
void* __wrap_realloc(void* block, std::size_t size) {
  Note();
  return __real_realloc(block, size);
}
LONG __wrap_RegOpenKeyExA(HKEY key, LPCSTR name, DWORD options, REGSAM access,
                          PHKEY result) {
  InRegistry mark;
  return __real_RegOpenKeyExA(key, name, options, access, result);
}
LONG __wrap_RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD length,
                          LPDWORD reserved, LPSTR class_name,
                          LPDWORD class_length, PFILETIME time) {
  InRegistry mark;
  return __real_RegEnumKeyExA(key, index, name, length, reserved, class_name,
                              class_length, time);
}
LONG __wrap_RegDeleteKeyA(HKEY key, LPCSTR name) {
  InRegistry mark;
  return __real_RegDeleteKeyA(key, name);
}
LONG __wrap_RegCloseKey(HKEY key) {
  InRegistry mark;
  return __real_RegCloseKey(key);
}
}

void* operator new(std::size_t size) {
  Note();
  if (void* block = __real_malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace {

const char kVendor[] = "Software\\Pelmarith, Inc.";

// Runs `work` and returns the allocations counted while it ran.
template <typename Work>
long AllocationsIn(Work work) {
  allocations = 0;
  counting = true;
  work();
  counting = false;
  return allocations;
}

TEST(AllocationTest, TheCountSeesAllocationsOutsideTheRegistryOnly) {
  memreg::MemRegistry registry;
  registry.CreateKey("Software\\a");
  EXPECT_EQ(3, AllocationsIn([] {
              delete new int(1);
              std::free(std::malloc(8));
              std::free(std::calloc(1, 8));
            }));
  EXPECT_EQ(0, AllocationsIn([] {
              HKEY key;
              __wrap_RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\a",
                                   /*options=*/0, KEY_ENUMERATE_SUB_KEYS, &key);
              __wrap_RegCloseKey(key);
            }));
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

  LONG result = ERROR_BADKEY;
  EXPECT_EQ(0, AllocationsIn([&result] {
              result = DeleteKeyTree(HKEY_CURRENT_USER, kVendor);
            }));
  EXPECT_EQ(ERROR_SUCCESS, result);
  EXPECT_FALSE(registry.KeyExists(kVendor));
}

}  // namespace
