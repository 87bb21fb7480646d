// vesk-inspect on storages built from generated rule directories of 1,000 and 10,000 rules
// (the corpus of bench_mkbin), end to end as an operator runs it: the whole storage as YAML,
// one function's rules, and --diff of a storage with itself. The target: under a second for
// 10,000 rules. The floor is one restore of the same image (read, descramble, CRC check,
// relocation), the least any reader of the file does; "x_floor" is the ratio, so decoding or
// printing that grows faster than the storage shows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_corpus.h"
#include "child_process.h"
#include "image.h"
#include "vesk_build_config.h"

namespace {

namespace fs = std::filesystem;

std::map<int, fs::path> storages;

int run(const char *program, const std::vector<std::string> &args, const fs::path &cwd = {}) {
  return vesk_test::run_program(cwd, program, args, "", vesk_test::Streams::discard).status;
}

// The built storage of a generated directory of `rules` rules.
const fs::path &storage(int rules) {
  auto it = storages.find(rules);
  if (it != storages.end()) return it->second;
  const fs::path &dir = bench_corpus::generated(rules);
  run(VESK_TOOL_PATH, {"mkbin"}, dir);
  return storages.emplace(rules, dir / ".rules").first->second;
}

double restore_seconds(const fs::path &image) {
  const auto start = std::chrono::steady_clock::now();
  void *block = brp_restore_dump(image.c_str(), VESK_SCRAMBLE_KEY);
  benchmark::DoNotOptimize(block);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::free(block);
  return seconds;
}

void measure(benchmark::State &state, const std::vector<std::string> &args_before, bool twice) {
  const int rules = static_cast<int>(state.range(0));
  const fs::path &image = storage(rules);
  if (!fs::exists(image)) {
    state.SkipWithError("the generated storage did not build");
    return;
  }
  std::vector<std::string> args = args_before;
  args.push_back(image.string());
  if (twice) args.push_back(image.string());
  double total = 0, floor_total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (run(VESK_INSPECT_PATH, args) != 0) {
      state.SkipWithError("vesk-inspect failed");
      break;
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    floor_total += restore_seconds(image) * (twice ? 2 : 1);
    state.ResumeTiming();
  }
  state.counters["x_floor"] = floor_total > 0 ? total / floor_total : 0;
  state.counters["rules/s"] =
      benchmark::Counter(static_cast<double>(rules), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_InspectStorage(benchmark::State &state) { measure(state, {}, false); }
void BM_InspectFunction(benchmark::State &state) { measure(state, {"--function", "system"}, false); }
void BM_DiffStorageWithItself(benchmark::State &state) { measure(state, {"--diff"}, true); }

BENCHMARK(BM_InspectStorage)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_InspectFunction)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_DiffStorageWithItself)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
