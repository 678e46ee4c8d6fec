// DeleteKeyTree on the in-memory registry: wide and deep trees of several
// sizes. Besides the time per key, each run reports what shows the walk's
// own cost apart from the registry's:
//   calls/key   registry calls the walk made, per key
//   walk ns/key time outside the registry functions, per key
//   allocs      heap allocations made by the walk itself (must be 0)
// walk_meter sets the time and allocations inside the registry functions
// apart.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "delete_key_tree.h"
#include "mem_registry.h"
#include "vendor_key.h"
#include "walk_meter.h"

namespace {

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
      walk_meter::Start();
      state.ResumeTiming();
      auto start = std::chrono::steady_clock::now();
      result = DeleteKeyTree(HKEY_CURRENT_USER, kVendor);
      auto elapsed = std::chrono::steady_clock::now() - start;
      state.PauseTiming();
      const walk_meter::Reading reading = walk_meter::Stop();
      allocations += reading.allocations;
      calls += reading.registry_calls;
      walk_ns += std::chrono::duration<double, std::nano>(elapsed -
                                                          reading.registry_time)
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
