// Per-call costs on the module's hot path: timing one rule evaluation (also on a full
// counter table), adding to the call history, walking the parameters, and resolving a
// relative path against the script.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "counters.h"
#include "request_context.h"

namespace {

// One counter add on a table that holds 1,000 ids (a clock read and a short probe).
void BM_CounterAddRule(benchmark::State &state) {
  vesk_counter_saver_set_active(1, 1);
  vesk_counter_saver_reset();
  for (uint32_t id = 1; id <= 1000; ++id) vesk_counter_saver_add_rule(id, vesk_rdtsc());
  uint32_t id = 0;
  for (auto _ : state) {
    uint64_t start = 0;
    vesk_counter_saver_savetimer(&start);
    benchmark::DoNotOptimize(vesk_counter_saver_add_rule(id % 1000 + 1, start));
    ++id;
  }
  state.SetItemsProcessed(state.iterations());
  vesk_counter_saver_reset();
  vesk_counter_saver_set_active(0, 0);
}
BENCHMARK(BM_CounterAddRule);

// One counter add on a full table (1,024 ids): an id it holds (arg 1), which accumulates,
// and an id it does not hold (arg 0), which is refused, as it is for every rule beyond the
// first 1,024 of a large storage. Both should cost about what BM_CounterAddRule costs.
void BM_CounterAddRuleFullTable(benchmark::State &state) {
  const bool held = state.range(0) != 0;
  vesk_counter_saver_set_active(1, 1);
  vesk_counter_saver_reset();
  for (uint32_t id = 1; id <= VESK_COUNTER_SLOTS; ++id) vesk_counter_saver_add_rule(id, vesk_rdtsc());
  const uint32_t base = held ? 1 : VESK_COUNTER_SLOTS + 1;
  uint32_t id = 0;
  for (auto _ : state) {
    uint64_t start = 0;
    vesk_counter_saver_savetimer(&start);
    benchmark::DoNotOptimize(vesk_counter_saver_add_rule(base + id % VESK_COUNTER_SLOTS, start));
    ++id;
  }
  state.SetItemsProcessed(state.iterations());
  vesk_counter_saver_reset();
  vesk_counter_saver_set_active(0, 0);
}
BENCHMARK(BM_CounterAddRuleFullTable)->ArgName("held")->Arg(1)->Arg(0);

// A full history (512 entries): each add drops the oldest entry and now and then moves
// the text back to the end of its area.
void BM_HistoryAdd(benchmark::State &state) {
  vesk_queue_buffer_init(0);
  for (int i = 0; i < 600; ++i) vesk_queue_buffer_add(i % 2 ? 'a' : 'b');
  int i = 0;
  for (auto _ : state) {
    vesk_queue_buffer_add(static_cast<char>('a' + (i++ % 3)));
    benchmark::DoNotOptimize(vesk_queue_buffer_string());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistoryAdd);

void BM_ParamWalk(benchmark::State &state) {
  vesk_free_func_params_new();
  for (int i = 0; i < VESK_PARAM_SLOTS; ++i) vesk_add_func_param_new("/var/www/site/wp-content/uploads/x.php", 38);
  for (auto _ : state) {
    int32_t index = 0, length = 0;
    int64_t total = 0;
    while (vesk_get_params_new(&index, &length) != nullptr) total += length;
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * VESK_PARAM_SLOTS);
  vesk_free_func_params_new();
}
BENCHMARK(BM_ParamWalk);

void BM_RealpathLocal(benchmark::State &state) {
  char out[VESK_PATH_SIZE];
  for (auto _ : state)
    benchmark::DoNotOptimize(
        vesk_realpath_local("../includes/./lib//config.php", "/var/www/site/public", out, sizeof out));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RealpathLocal);

}  // namespace

BENCHMARK_MAIN();
