#include "walk_meter.h"

#include <cstdlib>
#include <new>

#include "registry_functions.h"

namespace {

bool counting = false;
int inside_registry = 0;
walk_meter::Reading reading;

void CountAllocation() {
  if (counting && inside_registry == 0) ++reading.allocations;
}

// Marks a registry call: its time and allocations are the registry's.
class InRegistry {
 public:
  InRegistry() : start_(std::chrono::steady_clock::now()) {
    ++inside_registry;
    if (counting) ++reading.registry_calls;
  }
  ~InRegistry() {
    --inside_registry;
    if (counting) {
      reading.registry_time += std::chrono::steady_clock::now() - start_;
    }
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

namespace walk_meter {

void Start() {
  reading = Reading();
  counting = true;
}

Reading Stop() {
  counting = false;
  return reading;
}

}  // namespace walk_meter

extern "C" {
LONG __real_RegOpenKeyExA(HKEY, LPCSTR, DWORD, REGSAM, PHKEY);
LONG __real_RegEnumKeyExA(HKEY, DWORD, LPSTR, LPDWORD, LPDWORD, LPSTR, LPDWORD,
                          PFILETIME);
LONG __real_RegDeleteKeyA(HKEY, LPCSTR);
LONG __real_RegCloseKey(HKEY);
void* __real_malloc(size_t);
void* __real_calloc(size_t, size_t);
void* __real_realloc(void*, size_t);

LONG __wrap_RegOpenKeyExA(HKEY key, LPCSTR name, DWORD options, REGSAM access,
                          PHKEY result) {
  InRegistry in;
  return __real_RegOpenKeyExA(key, name, options, access, result);
}
LONG __wrap_RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD length,
                          LPDWORD reserved, LPSTR class_name,
                          LPDWORD class_length, PFILETIME time) {
  InRegistry in;
  return __real_RegEnumKeyExA(key, index, name, length, reserved, class_name,
                              class_length, time);
}
LONG __wrap_RegDeleteKeyA(HKEY key, LPCSTR name) {
  InRegistry in;
  return __real_RegDeleteKeyA(key, name);
}
LONG __wrap_RegCloseKey(HKEY key) {
  InRegistry in;
  return __real_RegCloseKey(key);
}
void* __wrap_malloc(size_t size) {
  CountAllocation();
  return __real_malloc(size);
}
void* __wrap_calloc(size_t count, size_t size) {
  CountAllocation();
  return __real_calloc(count, size);
}
void* __wrap_realloc(void* block, size_t size) {
  CountAllocation();
  return __real_realloc(block, size);
}
}

// The replacements pair malloc with free by design; GCC cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  CountAllocation();
  if (void* block = __real_malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }
