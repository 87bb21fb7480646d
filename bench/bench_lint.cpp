// vesk-lint on generated rule directories of 1,000 and 10,000 rules (the corpus of
// bench_mkbin), end to end as a user runs it. The target: under a second for 10,000 rules.
// The floor is one libyaml token scan of the same rules.yaml, the least any reader of the
// file does; "x_floor" is the ratio, so a check that grows faster than the file shows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_corpus.h"
#include "child_process.h"
#include "yaml_scan.h"

namespace {

namespace fs = std::filesystem;

double scan_seconds(const fs::path &dir) {
  const std::string path = (dir / "rules.yaml").string();
  std::size_t tokens = 0;
  const auto start = std::chrono::steady_clock::now();
  vesk_yaml_scan(path.c_str(), {"[9001] init", "[9002] open"}, [&](const YamlToken &, YamlReaderState &) { ++tokens; });
  benchmark::DoNotOptimize(tokens);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Lint(benchmark::State &state) {
  const int rules = static_cast<int>(state.range(0));
  const fs::path &dir = bench_corpus::generated(rules);
  double total = 0, floor_total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The generated rules have findings (detections written for parameters): status 2.
    if (vesk_test::run_program({}, VESK_LINT_PATH, {dir.string()}, "", vesk_test::Streams::discard).status > 2) {
      state.SkipWithError("vesk-lint failed");
      break;
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    floor_total += scan_seconds(dir);
    state.ResumeTiming();
  }
  state.counters["x_floor"] = floor_total > 0 ? total / floor_total : 0;
  state.counters["rules/s"] =
      benchmark::Counter(static_cast<double>(rules), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_Lint)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
