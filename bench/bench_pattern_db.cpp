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
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fixture_writer.h"
#include "vesk_runtime.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRules = 1000;
constexpr int kFunctions = 100;
constexpr int kPerFunction = kRules / kFunctions;
constexpr int kGroups = 5;
constexpr uint32_t kConfirmBase = 100000;

std::string function_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "fn_%04d", i);
  return name;
}

uint64_t bit_word(int bit, int word) { return bit / 64 == word ? uint64_t{1} << (bit % 64) : 0; }

pdfix::FileLayout pattern_file() {
  pdfix::FileLayout layout;
  layout.words = 1 + (kRules + 63) / 64;
  layout.initial = {uint64_t{1} << 1};
  // One confirm record per function: its last parameter pattern counts only when the
  // parameter starts with "/evil".
  for (int f = 0; f < kFunctions; ++f) layout.confirms.push_back({static_cast<uint32_t>(64 + f * kPerFunction + 9), "/evil"});
  for (int f = 0; f < kFunctions; ++f) {
    pdfix::Entry e{.name = function_name(f), .category = 'e', .flags = 0x4 | 0x8};
    for (int k = 0; k < kPerFunction; ++k) {
      const int bit = 64 + f * kPerFunction + k;
      const unsigned confirm_id = kConfirmBase + static_cast<unsigned>(f);
      e.text.push_back({static_cast<unsigned>(bit), "zq" + std::to_string(f) + "_" + std::to_string(k) + "\\|"});
      e.params.push_back({k == 9 ? confirm_id : static_cast<unsigned>(bit),
                          "evil" + std::to_string(f) + "_" + std::to_string(k)});
      std::vector<uint64_t> required(static_cast<std::size_t>(layout.words));
      for (int w = 0; w < layout.words; ++w) required[static_cast<std::size_t>(w)] = bit_word(bit, w);
      e.rules.push_back({.id = static_cast<uint32_t>(20000 + bit), .description = "r", .required = required});
    }
    layout.entries.push_back(std::move(e));
  }
  layout.confirm_base = kConfirmBase;
  return layout;
}

std::string rules_yaml() {
  std::string y =
      "preffix:\n  - e: [system, exec]\n  - i: [include, require]\n  - f: [fopen, fwrite]\n"
      "rules_group:\n";
  for (int g = 1; g <= kGroups; ++g)
    y += "  - group:\n      group_id: " + std::to_string(g) + "\n      group_name: g" + std::to_string(g) +
         "\n      app_name_id: 0\n      enabled: yes\n";
  y += "rules:\n";
  static const char *kDetections[] = {"'s:e|x|'", "'c:z'", "'r:e\\|(x|y)\\|'", "'s:i|'", "'c:q'"};
  for (int r = 0; r < kRules; ++r) {
    y += "  - rule:\n      id: " + std::to_string(10000 + r) + "\n      group_id: " + std::to_string(1 + r % kGroups) +
         "\n      funcname: " + function_name(r % kFunctions) + "\n      detection: " + kDetections[r % 5] +
         "\n      action: BLOCK\n";
    if (r % 5 == 2) y += "      check_right: 'e|x|'\n      check_wrong: 'e|f|'\n";
  }
  return y;
}

// Directories this program made, removed at the end.
fs::path g_pd_dir, g_storage_dir;
enum class Attached { none, pattern_db, storage } g_attached = Attached::none;

fs::path make_dir(const char *tag) {
  std::string templ = (fs::temp_directory_path() / (std::string("vesk-bench-") + tag + "-XXXXXX")).string();
  if (mkdtemp(templ.data()) == nullptr) return {};
  return templ;
}

void detach() {
  if (g_attached == Attached::none) return;
  vesk_free_global_copy();
  vesk_set_install_dir(nullptr);
  g_attached = Attached::none;
}

bool attach_pattern_db() {
  if (g_attached == Attached::pattern_db) return true;
  detach();
  if (g_pd_dir.empty()) {
    g_pd_dir = make_dir("pd");
    if (g_pd_dir.empty()) return false;
    pdfix::write_file(g_pd_dir / ".rules.v2", pdfix::build(pattern_file()));
  }
  if (vesk_set_install_dir(g_pd_dir.c_str()) != 0 || vesk_make_global_copy(nullptr) != VESK_ATTACH_OK ||
      vesk_get_database_version() != VESK_DB_PATTERN_V2)
    return false;
  g_attached = Attached::pattern_db;
  return true;
}

bool attach_storage() {
  if (g_attached == Attached::storage) return true;
  detach();
  if (g_storage_dir.empty()) {
    g_storage_dir = make_dir("chain");
    if (g_storage_dir.empty()) return false;
    std::ofstream(g_storage_dir / "rules.yaml") << rules_yaml();
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(g_storage_dir.c_str()) != 0 || !freopen("/dev/null", "w", stdout)) _exit(126);
      execl(VESK_TOOL_PATH, VESK_TOOL_PATH, "mkbin", static_cast<char *>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    std::ofstream(g_storage_dir / ".vesk-lock");
  }
  if (vesk_set_install_dir(g_storage_dir.c_str()) != 0) return false;
  const std::string image = (g_storage_dir / ".rules").string();
  const AttachOptions options{image.c_str(), nullptr};
  if (vesk_make_global_copy(&options) != VESK_ATTACH_OK) return false;
  g_attached = Attached::storage;
  return true;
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
  g_wanted = function_name(kFunctions / 2);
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
  const std::string function = function_name(kFunctions / 2);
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
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  detach();
  for (const fs::path &dir : {g_pd_dir, g_storage_dir}) {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  return 0;
}
