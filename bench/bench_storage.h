#pragma once
// Benchmark support: storages built by the tool from generated rule sources, each in a
// directory of its own, kept for the run and attached one at a time as the module attaches
// them. A program that uses it calls remove_built_storages() before it exits.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "check_chain.h"
#include "vesk_runtime.h"

namespace bench_storage {

namespace fs = std::filesystem;

inline std::map<std::string, fs::path> &built() {
  static std::map<std::string, fs::path> storages;  // by name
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
  for (const auto &[name, dir] : built()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  built().clear();
}

// The directory of the storage built from rules_yaml under name; empty when the tool
// failed.
inline fs::path build(const std::string &name, const std::string &rules_yaml) {
  if (auto it = built().find(name); it != built().end()) return it->second;
  std::string templ = (fs::temp_directory_path() / "vesk-bench-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) return {};
  const fs::path out = templ;
  built()[name] = out;
  std::ofstream(out / "rules.yaml") << rules_yaml;
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(out.c_str()) != 0 || !freopen("/dev/null", "w", stdout)) _exit(126);
    execl(VESK_TOOL_PATH, VESK_TOOL_PATH, "mkbin", static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  std::ofstream(out / ".vesk-lock");
  return out;
}

// Attaches the storage of name, built from make_yaml() the first time; false when it could
// not be built or attached.
template <class MakeYaml>
bool attach(const std::string &name, MakeYaml make_yaml) {
  if (attached() == name) return true;
  detach();
  const fs::path dir = built().count(name) ? built()[name] : build(name, make_yaml());
  if (dir.empty() || vesk_set_install_dir(dir.c_str()) != 0) return false;
  const std::string image = (dir / ".rules").string();
  const AttachOptions options{image.c_str(), nullptr};
  if (vesk_make_global_copy(&options) != VESK_ATTACH_OK) return false;
  attached() = name;
  return true;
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
