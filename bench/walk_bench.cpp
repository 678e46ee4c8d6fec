// DeleteKeyTree on the in-memory registry: wide and deep trees of several
// sizes. Besides the time per key, each run reports what shows the walk's
// own cost apart from the registry's:
//   calls/key   registry calls the walk made, per key
//   walk ns/key time outside the registry functions, per key
//   allocs      heap allocations made by the walk itself (must be 0)
// The registry functions are wrapped at link time (-Wl,--wrap), so that
// time and allocations inside them are set apart.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "delete_key_tree.h"
#include "mem_registry.h"

namespace {

bool counting = false;  // only during a walk
int inside_registry = 0;
long walk_allocations = 0;
long registry_calls = 0;
std::chrono::steady_clock::duration registry_time{};

// Marks a registry call: its time and allocations are the registry's.
class InRegistry {
 public:
  InRegistry() : start_(std::chrono::steady_clock::now()) {
    ++inside_registry;
    ++registry_calls;
  }
  ~InRegistry() {
    --inside_registry;
    registry_time += std::chrono::steady_clock::now() - start_;
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

void CountAllocation() {
  if (counting && inside_registry == 0) ++walk_allocations;
}

}  // namespace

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
  if (void* block = __real_malloc(size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }

namespace {

const char kVendor[] = "Software\\Pelmarith, Inc.";

// A chain of `depth` keys, or `width` siblings, below the vendor key.
void BuildWide(memreg::MemRegistry* registry, int width) {
  registry->CreateKey(kVendor);
  char name[32];
  for (int i = 0; i < width; ++i) {
    std::snprintf(name, sizeof(name), "\\key %06d", i);
    registry->CreateKey(kVendor + std::string(name));
  }
}

void BuildDeep(memreg::MemRegistry* registry, int depth) {
  std::string path = kVendor;
  for (int i = 0; i < depth; ++i) path += "\\level";
  registry->CreateKey(path);
}

void Walk(benchmark::State& state, void (*build)(memreg::MemRegistry*, int)) {
  const int size = static_cast<int>(state.range(0));
  const double keys = size + 1;
  long allocations = 0, calls = 0;
  double walk_ns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    LONG result;
    {
      memreg::MemRegistry registry;
      registry.trace = false;
      registry.max_calls = 0;  // the largest trees take more calls
      build(&registry, size);
      registry_calls = 0;
      registry_time = {};
      walk_allocations = 0;
      counting = true;
      state.ResumeTiming();
      auto start = std::chrono::steady_clock::now();
      result = DeleteKeyTree(HKEY_CURRENT_USER, kVendor);
      auto elapsed = std::chrono::steady_clock::now() - start;
      state.PauseTiming();
      counting = false;
      allocations += walk_allocations;
      calls += registry_calls;
      walk_ns +=
          std::chrono::duration<double, std::nano>(elapsed - registry_time)
              .count();
    }
    if (result != ERROR_SUCCESS) {
      state.SkipWithError("walk failed");
      break;
    }
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  state.SetComplexityN(size + 1);
  state.counters["keys"] = keys;
  state.counters["calls/key"] = calls / runs / keys;
  state.counters["walk ns/key"] = walk_ns / runs / keys;
  state.counters["allocs"] = allocations / runs;
}

void BM_WideTree(benchmark::State& state) { Walk(state, BuildWide); }
void BM_DeepTree(benchmark::State& state) { Walk(state, BuildDeep); }

BENCHMARK(BM_WideTree)
    ->RangeMultiplier(4)
    ->Range(1 << 8, 1 << 16)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);
// 512 levels below the vendor key is as deep as the walk goes.
BENCHMARK(BM_DeepTree)
    ->RangeMultiplier(2)
    ->Range(1 << 6, 1 << 9)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

// The console report, then the runs again as a Markdown table.
class MarkdownReporter : public benchmark::ConsoleReporter {
 public:
  MarkdownReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        runs_.push_back(run);
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf(
        "\n| tree | keys | µs/key | walk ns/key | calls/key | allocs |\n"
        "|---|---:|---:|---:|---:|---:|\n");
    for (const Run& run : runs_) {
      const std::string name = run.benchmark_name();
      const double keys = run.counters.at("keys");
      std::printf("| %s | %.0f | %.3f | %.1f | %.2f | %.0f |\n",
                  name.find("Wide") != std::string::npos ? "wide" : "deep",
                  keys, run.GetAdjustedRealTime() / keys,
                  run.counters.at("walk ns/key").value,
                  run.counters.at("calls/key").value,
                  run.counters.at("allocs").value);
    }
  }

 private:
  std::vector<Run> runs_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  MarkdownReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
