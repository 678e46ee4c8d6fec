// Times DeleteKeyTree against the platform's own tree deleters,
// RegDeleteTreeA and SHDeleteKeyA, on the real registry of the machine it
// runs on. Every removal gets a freshly built, identical tree; the methods
// take turns, and which goes first changes from one repeat to the next.
// Shared machines are noisy, so each result is a method's least disturbed
// (fastest) repeat, with the spread of its repeats beside it. Prints
// Markdown.
//
// It creates and removes HKEY_CURRENT_USER\Software\RemoveVendorKeyBench:
// run it in a throw-away profile or Wine prefix (scripts/bench does).
//
//   registry_bench [--repeats N] [--scaling-repeats N]

#include <windows.h>

#include <shlwapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "delete_key_tree.h"

namespace {

const char kBench[] = "Software\\RemoveVendorKeyBench";
const char kTree[] = "Software\\RemoveVendorKeyBench\\tree";

struct Shape {
  std::string label;
  int fan_out;
  int levels;  // below the tree's own key
  int values;  // on every key
};

struct Method {
  const char* name;
  LONG (*remove)(const char* path);
};

LONG Ours(const char* path) { return DeleteKeyTree(HKEY_CURRENT_USER, path); }
LONG DeleteTree(const char* path) {
  return RegDeleteTreeA(HKEY_CURRENT_USER, path);
}
LONG ShellDelete(const char* path) {
  return static_cast<LONG>(SHDeleteKeyA(HKEY_CURRENT_USER, path));
}

const Method kMethods[] = {
    {"DeleteKeyTree", Ours},
    {"RegDeleteTreeA", DeleteTree},
    {"SHDeleteKeyA", ShellDelete},
};
const int kMethodCount = 3;

void Fail(const char* what, LONG code) {
  std::fprintf(stderr, "registry_bench: %s failed with %ld\n", what,
               static_cast<long>(code));
  std::exit(1);
}

// Builds `levels` levels of `fan_out` sub-keys below `key`; returns the
// number of keys created.
long Build(HKEY key, const Shape& shape, int levels) {
  for (int v = 0; v < shape.values; ++v) {
    char name[16];
    std::snprintf(name, sizeof(name), "value%d", v);
    const char data[] = "some data of a typical length";
    LONG result =
        RegSetValueExA(key, name, /*Reserved=*/0, REG_SZ,
                       reinterpret_cast<const BYTE*>(data), sizeof(data));
    if (result != ERROR_SUCCESS) Fail("RegSetValueExA", result);
  }
  if (levels == 0) return 0;
  long created = 0;
  for (int i = 0; i < shape.fan_out; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "key %05d", i);
    HKEY child;
    LONG result = RegCreateKeyExA(key, name, /*Reserved=*/0,
                                  /*lpClass=*/nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_ALL_ACCESS,
                                  /*lpSecurityAttributes=*/nullptr, &child,
                                  /*lpdwDisposition=*/nullptr);
    if (result != ERROR_SUCCESS) Fail("RegCreateKeyExA", result);
    created += 1 + Build(child, shape, levels - 1);
    RegCloseKey(child);
  }
  return created;
}

long BuildTree(const Shape& shape) {
  HKEY tree;
  LONG result = RegCreateKeyExA(HKEY_CURRENT_USER, kTree, 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                nullptr, &tree, nullptr);
  if (result != ERROR_SUCCESS) Fail("RegCreateKeyExA", result);
  long keys = 1 + Build(tree, shape, shape.levels);
  RegCloseKey(tree);
  return keys;
}

double Now() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return static_cast<double>(counter.QuadPart) / frequency.QuadPart * 1e6;
}

struct Result {
  long keys = 0;
  double us_per_key[kMethodCount] = {};  // the fastest repeat
  double spread[kMethodCount] = {};      // slowest repeat / fastest - 1
};

// Times every method on `shape`, `repeats` times each, taking turns.
Result Measure(const Shape& shape, int repeats) {
  std::vector<double> samples[kMethodCount];
  Result result;
  for (int r = 0; r < repeats; ++r) {
    for (int turn = 0; turn < kMethodCount; ++turn) {
      int m = (r + turn) % kMethodCount;
      result.keys = BuildTree(shape);
      double start = Now();
      LONG status = kMethods[m].remove(kTree);
      double elapsed = Now() - start;
      if (status != ERROR_SUCCESS) Fail(kMethods[m].name, status);
      HKEY left;
      if (RegOpenKeyExA(HKEY_CURRENT_USER, kTree, 0, KEY_READ, &left) ==
          ERROR_SUCCESS) {
        Fail("removal left the tree in place", 0);
      }
      samples[m].push_back(elapsed);
    }
  }
  for (int m = 0; m < kMethodCount; ++m) {
    auto range = std::minmax_element(samples[m].begin(), samples[m].end());
    result.us_per_key[m] = *range.first / result.keys;
    result.spread[m] = *range.second / *range.first - 1;
  }
  return result;
}

double BestPeer(const Result& result) {
  return std::min(result.us_per_key[1], result.us_per_key[2]);
}

void PrintHeader(const char* first, const char* last) {
  std::printf("| %s | keys |", first);
  for (const Method& method : kMethods)
    std::printf(" %s µs/key |", method.name);
  std::printf(" %s |\n|---|---:|", last);
  for (int m = 0; m < kMethodCount; ++m) std::printf("---:|");
  std::printf("---:|\n");
}

void PrintRow(const std::string& label, const Result& result, double last) {
  std::printf("| %s | %ld |", label.c_str(), result.keys);
  for (int m = 0; m < kMethodCount; ++m) {
    std::printf(" %.2f (+%.0f%%) |", result.us_per_key[m],
                result.spread[m] * 100);
  }
  std::printf(" %.2f |\n", last);
  std::fflush(stdout);
}

int IntFlag(int argc, char** argv, const char* flag, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], flag) == 0) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = IntFlag(argc, argv, "--repeats", 7);
  const int scaling_repeats = IntFlag(argc, argv, "--scaling-repeats", 3);
  RegDeleteTreeA(HKEY_CURRENT_USER, kBench);

  const Shape shapes[] = {
      {"balanced (fan-out 10, 4 levels, 1 value each)", 10, 4, 1},
      {"wide (5,000 siblings)", 5000, 1, 0},
      {"deep (500-level chain)", 1, 500, 0},
      {"bushy (fan-out 3, 8 levels, 2 values each)", 3, 8, 2},
  };
  std::printf(
      "Fastest of %d removals per method, with how much slower the "
      "slowest was; ratio = DeleteKeyTree / best peer.\n\n",
      repeats);
  PrintHeader("shape", "ratio");
  for (const Shape& shape : shapes) {
    Result result = Measure(shape, repeats);
    PrintRow(shape.label, result, result.us_per_key[0] / BestPeer(result));
  }

  std::printf(
      "\nScaling: balanced trees, fan-out 10, 1 value each; fastest "
      "of %d; growth = DeleteKeyTree µs/key against the smallest "
      "tree.\n\n",
      scaling_repeats);
  PrintHeader("levels", "growth");
  double smallest = 0;
  for (int levels = 3; levels <= 5; ++levels) {
    Result result = Measure(Shape{"", 10, levels, 1}, scaling_repeats);
    if (smallest == 0) smallest = result.us_per_key[0];
    PrintRow(std::to_string(levels), result, result.us_per_key[0] / smallest);
  }

  RegDeleteTreeA(HKEY_CURRENT_USER, kBench);
  return 0;
}
