// Per-call cost of vesk_pd_database_check on a version-2 pattern database of 1,000 rules
// over 100 PHP functions (10 rules per function), beside vesk_check_chain on a storage of
// the same size built by the tool.
//
// Every entry scans the call history with a text database of 10 literals and, in the
// "Params" runs, each of two 40-character parameters with a parameter database of 10
// literals; each of its 10 rules needs the bit of one literal. The checked call matches
// none of them, so every rule of the entry is tested and none fires (the common case).
// "Fires" makes the entry's last rule fire through a confirmed parameter match.
//
// The storage has the same 1,000 rules (literal, single-character and pattern detections
// that the text does not match) in 5 enabled groups, 10 per function.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_storage.h"
#include "fixture_writer.h"
#include "vesk_runtime.h"

namespace {

using bench_storage::function_name;

constexpr int RULES = 1000;
constexpr int FUNCTIONS = 100;
constexpr int PER_FUNCTION = RULES / FUNCTIONS;
constexpr uint32_t CONFIRM_BASE = 100000;

uint64_t bit_word(int bit, int word) { return bit / 64 == word ? uint64_t{1} << (bit % 64) : 0; }

pdfix::FileLayout pattern_file() {
  pdfix::FileLayout layout;
  layout.words = 1 + (RULES + 63) / 64;
  layout.initial = {uint64_t{1} << 1};
  // One confirm record per function: its last parameter pattern counts only when the
  // parameter starts with "/evil".
  for (int f = 0; f < FUNCTIONS; ++f)
    layout.confirms.push_back({static_cast<uint32_t>(64 + f * PER_FUNCTION + 9), "/evil"});
  for (int f = 0; f < FUNCTIONS; ++f) {
    pdfix::Entry e{.name = function_name(f), .category = 'e', .flags = 0x4 | 0x8};
    for (int k = 0; k < PER_FUNCTION; ++k) {
      const int bit = 64 + f * PER_FUNCTION + k;
      const unsigned confirm_id = CONFIRM_BASE + static_cast<unsigned>(f);
      e.text.push_back({static_cast<unsigned>(bit), "zq" + std::to_string(f) + "_" + std::to_string(k) + "\\|"});
      e.params.push_back(
          {k == 9 ? confirm_id : static_cast<unsigned>(bit), "evil" + std::to_string(f) + "_" + std::to_string(k)});
      std::vector<uint64_t> required(static_cast<std::size_t>(layout.words));
      for (int w = 0; w < layout.words; ++w) required[static_cast<std::size_t>(w)] = bit_word(bit, w);
      e.rules.push_back({.id = static_cast<uint32_t>(20000 + bit), .description = "r", .required = required});
    }
    layout.entries.push_back(std::move(e));
  }
  layout.confirm_base = CONFIRM_BASE;
  return layout;
}

// The pattern database is attached from a directory of this program's own, the storage
// through bench_storage; one at a time.
bool g_pattern_db_attached = false;

void detach_pattern_db() {
  if (!g_pattern_db_attached) return;
  vesk_free_global_copy();
  vesk_set_install_dir(nullptr);
  g_pattern_db_attached = false;
}

bool attach_pattern_db() {
  if (g_pattern_db_attached) return true;
  bench_storage::detach();
  struct Written {
    vesk_test::TempDir dir;
    Written() { pdfix::write_file(dir / ".rules.v2", pdfix::build(pattern_file())); }
  };
  static const Written file;
  if (vesk_set_install_dir(file.dir.path.c_str()) != 0 || vesk_make_global_copy(nullptr) != VESK_ATTACH_OK ||
      vesk_get_database_version() != VESK_DB_PATTERN_V2)
    return false;
  g_pattern_db_attached = true;
  return true;
}

bool attach_storage() {
  detach_pattern_db();
  return bench_storage::attach("chain", [] { return bench_storage::spread_rules_yaml(RULES, FUNCTIONS); });
}

const PdEntry *g_entry;
std::string g_wanted;
void find_entry(const char *name, const char *, int, int, const PdEntry *entry) {
  if (name != nullptr && g_wanted == name) g_entry = entry;
}

void set_params(bool fire) {
  vesk_free_func_params_new();
  const std::string a = "/var/www/site/wp-content/uploads/image.png";
  const std::string b = fire ? "/evil50_9 then some more text to scan...." : "/var/www/site/wp-content/themes/x/y.php";
  vesk_add_func_param_new(a.c_str(), static_cast<int32_t>(a.size()));
  vesk_add_func_param_new(b.c_str(), static_cast<int32_t>(b.size()));
}

void PatternDb(benchmark::State &state, bool params, bool fire) {
  if (!attach_pattern_db()) {
    state.SkipWithError("could not build or attach the pattern database");
    return;
  }
  g_wanted = function_name(FUNCTIONS / 2);
  g_entry = nullptr;
  vesk_func_foreach(find_entry);
  if (g_entry == nullptr) {
    state.SkipWithError("no entry for the function");
    return;
  }
  vesk_set_cur_php_fname("/var/www/site/index.php", nullptr, 1);
  if (params)
    set_params(fire);
  else
    vesk_free_func_params_new();
  char text[] = "e|f|i|";
  CheckResult result;
  vesk_pd_database_check(&result, g_entry, text, sizeof text - 1, 0, 0, 0);
  if (result.detected != (fire ? 1 : 0)) state.SkipWithError("unexpected verdict");
  for (auto _ : state) {
    text[0] = 'e';
    vesk_pd_database_check(&result, g_entry, text, sizeof text - 1, 0, 0, 0);
    benchmark::DoNotOptimize(result);
  }
  vesk_free_func_params_new();
}

void PatternDb_Text(benchmark::State &state) { PatternDb(state, false, false); }
void PatternDb_TextParams(benchmark::State &state) { PatternDb(state, true, false); }
void PatternDb_TextParamsFires(benchmark::State &state) { PatternDb(state, true, true); }

void CheckChain(benchmark::State &state) {
  if (!attach_storage()) {
    state.SkipWithError("could not build or attach the storage");
    return;
  }
  vesk_set_cur_php_fname("/var/www/site/index.php", nullptr, 1);
  set_params(false);
  const std::string function = function_name(FUNCTIONS / 2);
  char text[] = "e|f|i|";
  CheckResult result;
  vesk_check_chain(nullptr, &result, 0, function.c_str(), text, sizeof text - 1, 0, 0);
  if (result.detected != 0) state.SkipWithError("a rule matched; the walk would stop early");
  for (auto _ : state) {
    vesk_check_chain(nullptr, &result, 0, function.c_str(), text, sizeof text - 1, 0, 0);
    benchmark::DoNotOptimize(result);
  }
  vesk_free_func_params_new();
}

BENCHMARK(PatternDb_Text);
BENCHMARK(PatternDb_TextParams);
BENCHMARK(PatternDb_TextParamsFires);
BENCHMARK(CheckChain);

}  // namespace

int main(int argc, char **argv) {
  const int status = bench_storage::run_benchmarks(argc, argv);
  detach_pattern_db();
  return status;
}
