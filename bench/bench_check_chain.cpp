// Per-call cost of vesk_check_chain on generated storages, built by the tool and attached
// as the module attaches them.
//
// Each storage holds R rules in 5 enabled groups, spread evenly over F PHP functions (R/F
// rules per function), with literal, single-character and pattern detections that the
// checked text does not match, so that a call evaluates every rule that can apply to its
// function and then finds none. Two families:
//
//   Functions100/R      F = 100: R/F grows with R (10 and 100 rules per function);
//   PerFunction10/R     R/F = 10: the called function has 10 rules whatever the total.
//
// "Indexed" is the walk of a check without counting; "FullWalk" the walk over every rule
// of the enabled groups in its defined order, without counting; "Counting" that full
// walk while the rule counters are on (two clock reads and a counter update per rule).
#include <benchmark/benchmark.h>

#include <string>

#include "bench_storage.h"
#include "check_chain.h"
#include "vesk_runtime.h"

namespace {

using bench_storage::function_name;

// The storage of R rules over F functions.
bool attach(int rules, int functions) {
  return bench_storage::attach("chain-" + std::to_string(rules) + "-" + std::to_string(functions),
                               [&] { return bench_storage::spread_rules_yaml(rules, functions); });
}

enum class Mode { indexed, full_walk, counting };

void run_calls(benchmark::State &state, int rules, int functions, Mode mode) {
  const bool counting = mode == Mode::counting;
  if (!attach(rules, functions)) {
    state.SkipWithError("could not build or attach the storage");
    return;
  }
  vesk_set_cur_php_fname("/var/www/site/index.php", nullptr, 1);
  const std::string function = function_name(functions / 2);
  char text[] = "e|f|i|";
  CheckResult result;
  vesk_counter_saver_set_active(counting, counting);
  vesk_check_chain_use_index(mode == Mode::indexed);
  vesk_check_chain(nullptr, &result, 0, function.c_str(), text, sizeof text - 1, 0, 0);
  if (result.detected != 0) state.SkipWithError("a rule matched; the walk would stop early");
  if (mode == Mode::indexed && !vesk_check_chain_index_ready(vesk_get_global_data()))
    state.SkipWithError("the walk has no index");
  for (auto _ : state) {
    vesk_check_chain(nullptr, &result, 0, function.c_str(), text, sizeof text - 1, 0, 0);
    benchmark::DoNotOptimize(result);
  }
  vesk_counter_saver_reset();
  vesk_counter_saver_set_active(0, 0);
  vesk_check_chain_use_index(true);
  state.counters["rules_per_function"] = static_cast<double>(rules) / functions;
}

int range(const benchmark::State &state) { return static_cast<int>(state.range(0)); }

void Functions100_Indexed(benchmark::State &state) { run_calls(state, range(state), 100, Mode::indexed); }
void Functions100_FullWalk(benchmark::State &state) { run_calls(state, range(state), 100, Mode::full_walk); }
void Functions100_Counting(benchmark::State &state) { run_calls(state, range(state), 100, Mode::counting); }
void PerFunction10_Indexed(benchmark::State &state) {
  run_calls(state, range(state), range(state) / 10, Mode::indexed);
}
void PerFunction10_FullWalk(benchmark::State &state) {
  run_calls(state, range(state), range(state) / 10, Mode::full_walk);
}
void PerFunction10_Counting(benchmark::State &state) {
  run_calls(state, range(state), range(state) / 10, Mode::counting);
}

// The one-off cost of indexing a storage, paid at the first check after an attach.
void IndexBuild(benchmark::State &state) {
  if (!attach(range(state), 100)) {
    state.SkipWithError("could not build or attach the storage");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(vesk_check_chain_index_build(vesk_get_global_data()));
}

BENCHMARK(IndexBuild)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(Functions100_Indexed)->Arg(1000)->Arg(10000);
BENCHMARK(Functions100_FullWalk)->Arg(1000)->Arg(10000);
BENCHMARK(Functions100_Counting)->Arg(1000)->Arg(10000);
BENCHMARK(PerFunction10_Indexed)->Arg(1000)->Arg(10000);
BENCHMARK(PerFunction10_FullWalk)->Arg(1000)->Arg(10000);
BENCHMARK(PerFunction10_Counting)->Arg(1000)->Arg(10000);

}  // namespace

int main(int argc, char **argv) { return bench_storage::run_benchmarks(argc, argv); }
