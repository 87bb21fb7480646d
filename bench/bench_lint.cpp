// vesk-lint on generated rule directories of 1,000 and 10,000 rules (the corpus of
// bench_mkbin), end to end as a user runs it. The target: under a second for 10,000 rules.
// The floor is one libyaml token scan of the same rules.yaml, the least any reader of the
// file does; "x_floor" is the ratio, so a check that grows faster than the file shows.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "yaml_scan.h"

namespace {

namespace fs = std::filesystem;

fs::path corpus_root;
std::map<int, fs::path> corpora;

int run(const char *program, const std::vector<std::string> &args) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
    std::vector<char *> argv;
    std::string a0 = program;
    argv.push_back(a0.data());
    std::vector<std::string> copy = args;
    for (std::string &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

const fs::path &corpus(int rules) {
  auto it = corpora.find(rules);
  if (it != corpora.end()) return it->second;
  const fs::path dir = corpus_root / ("rules-" + std::to_string(rules));
  run(VESK_GENERATOR_PATH, {"--generate", dir.string(), std::to_string(rules)});
  return corpora.emplace(rules, dir).first->second;
}

double scan_seconds(const fs::path &dir) {
  const std::string path = (dir / "rules.yaml").string();
  std::size_t tokens = 0;
  const auto start = std::chrono::steady_clock::now();
  vesk_yaml_scan(path.c_str(), {"[9001] init", "[9002] open"},
                 [&](const YamlToken &, YamlReaderState &) { ++tokens; });
  benchmark::DoNotOptimize(tokens);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Lint(benchmark::State &state) {
  const int rules = static_cast<int>(state.range(0));
  const fs::path &dir = corpus(rules);
  double total = 0, floor_total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The generated rules have findings (detections written for parameters): status 2.
    if (run(VESK_LINT_PATH, {dir.string()}) > 2) {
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

int main(int argc, char **argv) {
  std::string templ = (fs::temp_directory_path() / "vesk-bench-lint-XXXXXX").string();
  if (!mkdtemp(templ.data())) return 1;
  corpus_root = templ;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(corpus_root, ec);
  return 0;
}
