// The JIT cache of the stored patterns, on storages shaped like the PHP module benchmark's
// (bench/php-ext/make-rules.php: every tenth rule applies to str_rot13 and fails on its
// parameter pattern), with the cache on ("jit") and off ("interpreter"):
//
//   ApplicableRule/M/P    100 rules apply to the call, each running its parameter pattern
//                         on a short text; per_rule is the cost of one. M 2 is the floor:
//                         the same rules with a literal instead of a pattern. P 0 is a
//                         harmless parameter, P 1 a near miss that the JIT has to run on.
//   ModuleCall/R/M        one call at R = 1,000 and 10,000 rules (100 and 1,000 apply).
//   FirstCall/R/M         the first call after an attach: index, compiles of its own
//                         patterns (compiled counts them) and the call.
//   Attach/R              restoring the image and releasing it; the cache adds nothing here.
//   CacheMemory/10000     after calls that run every pattern: what the cache holds
//                         (cache_bytes, per_pattern) beside the storage (storage_bytes),
//                         and the process's resident growth over those calls.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "attach.h"
#include "bench_storage.h"
#include "brp_alloc.h"
#include "check_chain.h"
#include "vesk_runtime.h"

namespace {

enum Mode : int { MODE_JIT = 0, MODE_INTERPRETER = 1, MODE_LITERAL = 2 };

// The rules of bench/php-ext/make-rules.php, with the parameter matchers of the str_rot13
// rules as patterns or (MODE_LITERAL) as literal texts.
std::string module_rules(int count, Mode mode) {
  std::string y =
      "preffix:\n  - e: [system, exec, passthru, shell_exec]\n  - d: [base64_decode, gzinflate]\n"
      "  - f: [fopen, include, file_put_contents]\n  - t: [str_rot13]\n"
      "rules_group:\n  - group:\n      group_id: 1\n      group_name: bench\n      app_name_id: 0\n"
      "      enabled: yes\nrules:\n";
  for (int i = 1; i <= count; ++i) {
    const std::string n = std::to_string(i);
    std::string functions, detection, extra;
    switch (i % 10) {
      case 0:
        functions = "str_rot13";
        detection = "'c:t'";
        extra = mode == MODE_LITERAL ? "      check_buf: 's:forbidden-" + n + "'\n"
                                     : "      check_buf: 'r:forbidden-" + n + "\\b'\n";
        break;
      case 1:
      case 2:
      case 3:
        functions = "system, exec";
        detection = "'s:e|d|'";
        break;
      case 4:
      case 5:
        functions = "fopen";
        detection = "'c:f'";
        extra = "      check_buf: 's:/etc/secret-" + n + "'\n";
        break;
      default:
        functions = "system, passthru";
        detection = "'r:e\\|(d\\||f\\|){1,3}'";
        extra = "      check_buf: 'r:payload-" + n + "'\n";
    }
    y += "  - rule:\n      id: " + std::to_string(10000 + i) + "\n      description: Bench rule " + n +
         "\n      group_id: 1\n      level: 2\n      action: BLOCK\n      funcname: \"" + functions +
         "\"\n      detection: " + detection + "\n" + extra;
  }
  return y;
}

bool attach(int rules, Mode mode) {
  const Mode shape = mode == MODE_LITERAL ? MODE_LITERAL : MODE_JIT;
  return bench_storage::attach("module-" + std::to_string(rules) + "-" + std::to_string(shape),
                               [&] { return module_rules(rules, shape); });
}

void set_mode(Mode mode) { vesk_set_jit_cache_limit(mode == MODE_INTERPRETER ? 0 : VESK_JIT_CACHE_DEFAULT_LIMIT); }

// The parameter of the calls: a harmless text, or a near miss that holds every character
// the patterns need, so that each of them runs its machine code.
constexpr const char *PARAMS[] = {"harmless text", "forbidden-x 0123456789"};

// One hooked call as the module makes it: str_rot13(param) with its category in the call
// history. False when a rule matched.
bool module_call(int param = 0) {
  vesk_free_func_params_new();
  vesk_add_func_param_value_add_new(PARAMS[param], static_cast<int32_t>(std::strlen(PARAMS[param])));
  char history[] = "t|t|";
  CheckResult result;
  vesk_check_chain(nullptr, &result, 0, "str_rot13", history, sizeof history - 1, 0, 0);
  return result.detected == 0;
}

bool prepare(benchmark::State &state, int rules, Mode mode) {
  set_mode(mode);
  if (!attach(rules, mode)) {
    state.SkipWithError("could not build or attach the storage");
    return false;
  }
  vesk_set_cur_php_fname("/var/www/site/calls.php", nullptr, 1);
  if (!module_call()) {
    state.SkipWithError("a rule matched; the walk would stop early");
    return false;
  }
  return true;
}

int arg(const benchmark::State &state, int i) { return static_cast<int>(state.range(i)); }

void ApplicableRule(benchmark::State &state) {
  const auto mode = static_cast<Mode>(arg(state, 0));
  const int param = arg(state, 1);
  if (!prepare(state, 1000, mode)) return;
  if (!module_call(param)) {
    state.SkipWithError("a rule matched the near miss");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(module_call(param));
  state.counters["per_rule"] =
      benchmark::Counter(100, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  set_mode(MODE_JIT);
}

void ModuleCall(benchmark::State &state) {
  if (!prepare(state, arg(state, 0), static_cast<Mode>(arg(state, 1)))) return;
  for (auto _ : state) benchmark::DoNotOptimize(module_call());
  set_mode(MODE_JIT);
}

void FirstCall(benchmark::State &state) {
  const int rules = arg(state, 0);
  const auto mode = static_cast<Mode>(arg(state, 1));
  if (!prepare(state, rules, mode)) return;
  VeskJitCacheStats stats{};
  for (auto _ : state) {
    state.PauseTiming();
    bench_storage::detach();
    attach(rules, mode);
    vesk_set_cur_php_fname("/var/www/site/calls.php", nullptr, 1);
    state.ResumeTiming();
    benchmark::DoNotOptimize(module_call());
    state.PauseTiming();
    vesk_get_jit_cache_stats(&stats);
    state.ResumeTiming();
  }
  state.counters["compiled"] = stats.patterns;
  set_mode(MODE_JIT);
}

void Attach(benchmark::State &state) {
  const int rules = arg(state, 0);
  if (!attach(rules, MODE_JIT)) {
    state.SkipWithError("could not build or attach the storage");
    return;
  }
  for (auto _ : state) {
    bench_storage::detach();
    benchmark::DoNotOptimize(attach(rules, MODE_JIT));
  }
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void CacheMemory(benchmark::State &state) {
  const int rules = arg(state, 0);
  if (!prepare(state, rules, MODE_JIT)) return;
  VeskJitCacheStats stats{};
  std::size_t grown = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench_storage::detach();
    attach(rules, MODE_JIT);
    vesk_set_cur_php_fname("/var/www/site/calls.php", nullptr, 1);
    const std::size_t before = resident_bytes();
    state.ResumeTiming();
    // Every pattern: str_rot13 runs its rules' parameter patterns, passthru after a decode
    // and a file call matches the history pattern of its rules and runs their parameter
    // patterns (the other rules have literals only).
    module_call();
    char history[] = "e|d|f|";
    CheckResult result;
    vesk_check_chain(nullptr, &result, 0, "passthru", history, sizeof history - 1, 0, 0);
    state.PauseTiming();
    grown = resident_bytes() - before;
    vesk_get_jit_cache_stats(&stats);
    state.ResumeTiming();
  }
  state.counters["cache_bytes"] = static_cast<double>(stats.bytes);
  state.counters["patterns"] = stats.patterns;
  state.counters["per_pattern"] = stats.patterns ? static_cast<double>(stats.bytes) / stats.patterns : 0;
  state.counters["resident_growth"] = static_cast<double>(grown);
  state.counters["storage_bytes"] = static_cast<double>(brp_get_region_size(vesk_attached_region()));
}

BENCHMARK(ApplicableRule)
    ->ArgNames({"mode", "param"})
    ->ArgsProduct({{MODE_JIT, MODE_INTERPRETER, MODE_LITERAL}, {0, 1}});
BENCHMARK(ModuleCall)->ArgNames({"rules", "mode"})->ArgsProduct({{1000, 10000}, {MODE_JIT, MODE_INTERPRETER}});
BENCHMARK(FirstCall)
    ->ArgNames({"rules", "mode"})
    ->ArgsProduct({{1000, 10000}, {MODE_JIT, MODE_INTERPRETER}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(Attach)->ArgName("rules")->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(CacheMemory)->ArgName("rules")->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) { return bench_storage::run_benchmarks(argc, argv); }
