#pragma once
// Benchmark support: storages built by the tool from rule sources, each in a directory of
// its own, kept for the run and attached one at a time as the module attaches them; and
// the sources of the check-chain benchmarks. A program that uses it calls
// remove_built_storages() before it exits (run_benchmarks does).
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "check_chain.h"
#include "child_process.h"
#include "vesk_runtime.h"

namespace bench_storage {

namespace fs = std::filesystem;

inline std::map<std::string, std::unique_ptr<vesk_test::TempDir>> &built() {
  static std::map<std::string, std::unique_ptr<vesk_test::TempDir>> storages;  // by name
  return storages;
}
inline std::string &attached() {
  static std::string name;
  return name;
}

inline void detach() {
  if (attached().empty()) return;
  vesk_free_global_copy();
  vesk_check_chain_index_release();
  vesk_set_install_dir(nullptr);
  attached().clear();
}

inline void remove_built_storages() {
  detach();
  built().clear();
}

// The directory of the storage built from rules_yaml under name (the tool's standard output
// thrown away); empty when the tool failed.
inline fs::path build(const std::string &name, const std::string &rules_yaml) {
  auto &dir = built()[name];
  if (dir) return dir->path;
  dir = std::make_unique<vesk_test::TempDir>();
  dir->write("rules.yaml", rules_yaml);
  if (vesk_test::run_program(dir->path, VESK_TOOL_PATH, {"mkbin"}, "", vesk_test::Streams::discard_out).status != 0)
    return {};
  dir->write(".vesk-lock", "");
  return dir->path;
}

// Attaches the storage of name, built from make_yaml() the first time; false when it could
// not be built or attached.
template <class MakeYaml>
bool attach(const std::string &name, MakeYaml make_yaml) {
  if (attached() == name) return true;
  detach();
  const fs::path dir = built().count(name) ? built()[name]->path : build(name, make_yaml());
  if (dir.empty() || vesk_set_install_dir(dir.c_str()) != 0) return false;
  const std::string image = (dir / ".rules").string();
  const AttachOptions options{image.c_str(), nullptr};
  if (vesk_make_global_copy(&options) != VESK_ATTACH_OK) return false;
  attached() = name;
  return true;
}

// The name of PHP function i of the check-chain benchmarks: fn_0000, fn_0001, ...
inline std::string function_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "fn_%04d", i);
  return name;
}

// The sources of the check-chain benchmarks: `rules` rules in 5 enabled groups, spread
// evenly over `functions` functions, with literal, single-character and pattern detections
// that the checked text "e|f|i|" does not match.
inline std::string spread_rules_yaml(int rules, int functions) {
  constexpr int GROUPS = 5;
  std::string y =
      "preffix:\n  - e: [system, exec]\n  - i: [include, require]\n  - f: [fopen, fwrite]\n"
      "rules_group:\n";
  for (int g = 1; g <= GROUPS; ++g)
    y += "  - group:\n      group_id: " + std::to_string(g) + "\n      group_name: g" + std::to_string(g) +
         "\n      app_name_id: 0\n      enabled: yes\n";
  y += "rules:\n";
  static const char *const DETECTIONS[] = {"'s:e|x|'", "'c:z'", "'r:e\\|(x|y)\\|'", "'s:i|'", "'c:q'"};
  for (int r = 0; r < rules; ++r) {
    y += "  - rule:\n      id: " + std::to_string(10000 + r) + "\n      group_id: " + std::to_string(1 + r % GROUPS) +
         "\n      funcname: " + function_name(r % functions) + "\n      detection: " + DETECTIONS[r % 5] +
         "\n      action: BLOCK\n";
    if (r % 5 == 2) y += "      check_right: 'e|x|'\n      check_wrong: 'e|f|'\n";
  }
  return y;
}

// The body of main: the benchmarks that the command line selects, then the storages go.
inline int run_benchmarks(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  remove_built_storages();
  return 0;
}

}  // namespace bench_storage
