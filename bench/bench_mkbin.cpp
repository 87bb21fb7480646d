// `mkbin` on large generated rule directories, end to end and by stage.
//
// The generator writes N detector rules over realistic PHP functions (regular-expression,
// literal and single-character detections with their samples, matchers, false-positive
// references, danger-file lists), N/10 false-positive rules, 20 rule groups, the function
// tables, and list files of K = N/10 lines. Run it alone with
//   bench_mkbin --generate DIR RULES [LINES]
// and one of the large-list corpora (KIND exclude, danger or fp; N its size) with
//   bench_mkbin --generate-large DIR KIND N [floor]
//
// The stages measured besides the whole run: one scan of "rules.yaml" (a build scans it ten
// times, three builds per run, and the self-test eight more), compiling the N detections,
// the detector reader with its copies, one complete build, the image writer, and the
// restore with the restore self-test.
#include <benchmark/benchmark.h>
#include <pcre.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "brp_alloc.h"
#include "detectors.h"
#include "fp_rules.h"
#include "global_data.h"
#include "image.h"
#include "mk_binfile.h"
#include "rules_generator.h"
#include "test_restore_data.h"
#include "vesk_build_config.h"
#include "yaml_scan.h"

namespace {

namespace fs = std::filesystem;

using vesk_rules_gen::Detection;
using vesk_rules_gen::detection_of;
using vesk_rules_gen::generate;
using vesk_rules_gen::large_shape;
using vesk_rules_gen::Shape;

// One generated directory per size, made on first use and removed at exit.
struct Corpus {
  fs::path dir;
  int rules = 0;
};
std::map<int, Corpus> corpora;
fs::path corpus_root;

const Corpus &corpus(int rules) {
  auto it = corpora.find(rules);
  if (it != corpora.end()) return it->second;
  Corpus c;
  c.rules = rules;
  c.dir = corpus_root / ("rules-" + std::to_string(rules));
  generate(c.dir, rules, vesk_rules_gen::default_lines(rules));
  return corpora.emplace(rules, c).first->second;
}

// Runs in the corpus directory, as the tool does, and returns to where it was.
struct InDir {
  fs::path previous = fs::current_path();
  explicit InDir(const fs::path &dir) { fs::current_path(dir); }
  ~InDir() { fs::current_path(previous); }
};

int run_mkbin(const fs::path &dir) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
    execl(VESK_TOOL_PATH, VESK_TOOL_PATH, "mkbin", static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char, FreeDeleter>;

GlobalData *new_root(void *region) {
  auto *global = static_cast<GlobalData *>(brp_calloc(region, 1, sizeof(GlobalData)));
  brp_make_pointers_table(region, 1);
  brp_set_pointer_to_number(region, 0, global);
  return global;
}

Buffer build_into(uint64_t size) {
  Buffer b(static_cast<unsigned char *>(std::calloc(1, size)));
  brp_malloc_init2(b.get(), size);
  vesk_fp_source_reset();
  fill_params_list_full("rce_patterns_list", "black_urls_list", "params_pattern_list", "rules.yaml",
                        "exclude_files_list", b.get(), new_root(b.get()));
  return b;
}

// The region size that the tool would choose for the corpus in the current directory.
uint64_t sized() {
  Buffer sizing = build_into(64u << 20);
  uint64_t needed = brp_summary_allocation_size(sizing.get());
  return needed + needed / 10;
}

void set_rate(benchmark::State &state, int rules) {
  state.counters["rules/s"] =
      benchmark::Counter(static_cast<double>(rules), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Mkbin(benchmark::State &state) {
  const Corpus &c = corpus(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (run_mkbin(c.dir) != 0) {
      state.SkipWithError("mkbin failed");
      break;
    }
    state.PauseTiming();
    fs::remove(c.dir / ".rules");
    state.ResumeTiming();
  }
  set_rate(state, c.rules);
}

void BM_YamlScan(benchmark::State &state) {
  const Corpus &c = corpus(static_cast<int>(state.range(0)));
  const std::string path = (c.dir / "rules.yaml").string();
  size_t tokens = 0;
  for (auto _ : state)
    vesk_yaml_scan(path.c_str(), {"[9001] init", "[9002] open"}, [&](const YamlToken &, YamlReaderState &) {
      ++tokens;
    });
  benchmark::DoNotOptimize(tokens);
  set_rate(state, c.rules);
}

void BM_CompileDetections(benchmark::State &state) {
  const int rules = static_cast<int>(state.range(0));
  std::vector<std::string> patterns;
  for (int i = 0; i < rules; ++i) {
    Detection d = detection_of(i);
    if (d.value.rfind("r:", 0) == 0) patterns.push_back("^" + d.value.substr(2));
  }
  for (auto _ : state) {
    for (const std::string &p : patterns) {
      const char *error = nullptr;
      int offset = 0;
      pcre *code = pcre_compile(p.c_str(), 0, &error, &offset, nullptr);
      pcre_extra *extra = pcre_study(code, 0, &error);
      if (extra) pcre_free_study(extra);
      pcre_free(code);
    }
  }
  set_rate(state, rules);
}

void BM_Detectors(benchmark::State &state) {
  const Corpus &c = corpus(static_cast<int>(state.range(0)));
  InDir in(c.dir);
  const uint64_t size = sized();
  for (auto _ : state) {
    state.PauseTiming();
    Buffer b(static_cast<unsigned char *>(std::calloc(1, size)));
    brp_malloc_init2(b.get(), size);
    GlobalData *g = new_root(b.get());
    vesk_fp_source_reset();
    state.ResumeTiming();
    make_fp_list("rules.yaml", &g->fp_rules, b.get(), 0);
    Rule *detectors = make_detectors("rules.yaml", b.get(), nullptr);
    benchmark::DoNotOptimize(detectors);
  }
  set_rate(state, c.rules);
}

void BM_OneBuild(benchmark::State &state) {
  const Corpus &c = corpus(static_cast<int>(state.range(0)));
  InDir in(c.dir);
  const uint64_t size = sized();
  for (auto _ : state) benchmark::DoNotOptimize(build_into(size));
  state.counters["region_MiB"] = static_cast<double>(size) / (1 << 20);
  set_rate(state, c.rules);
}

void BM_Writer(benchmark::State &state) {
  const Corpus &c = corpus(static_cast<int>(state.range(0)));
  InDir in(c.dir);
  const uint64_t size = sized();
  Buffer a = build_into(size), b = build_into(size);
  // The writer scrambles its first buffer in place, so every run gets a fresh copy.
  Buffer work(static_cast<unsigned char *>(std::malloc(size)));
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(work.get(), a.get(), size);
    state.ResumeTiming();
    if (brp_dump_area(work.get(), b.get(), "bench.rules.raw", VESK_SCRAMBLE_KEY) != 0) {
      state.SkipWithError("writer failed");
      break;
    }
  }
  set_rate(state, c.rules);
}

void BM_RestoreAndSelfTest(benchmark::State &state) {
  const Corpus &c = corpus(static_cast<int>(state.range(0)));
  InDir in(c.dir);
  const uint64_t size = sized();
  {
    Buffer a = build_into(size), b = build_into(size);
    brp_dump_area(a.get(), b.get(), "bench.rules.raw", VESK_SCRAMBLE_KEY);
  }
  for (auto _ : state) {
    Buffer restored(static_cast<unsigned char *>(brp_restore_dump("bench.rules.raw", VESK_SCRAMBLE_KEY)));
    test_restore_data(restored.get(), restored.get());
  }
  set_rate(state, c.rules);
}

// mkbin on a corpus with one large source, against its floor (the same corpus without it)
// measured in the same run: "x_floor" is the ratio of the two. A suffix-cover rule or a
// false-positive lookup that is quadratic again shows as a ratio that grows with the size.
double timed_mkbin(const fs::path &dir) {
  const auto start = std::chrono::steady_clock::now();
  const int status = run_mkbin(dir);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  fs::remove(dir / ".rules");
  return status == 0 ? took.count() : -1.0;
}

void large_list(benchmark::State &state, const std::string &kind) {
  const int n = static_cast<int>(state.range(0));
  const fs::path dir = corpus_root / ("large-" + kind + "-" + std::to_string(n));
  const fs::path floor_dir = dir.string() + "-floor";
  generate(dir, large_shape(kind, n, false));
  generate(floor_dir, large_shape(kind, n, true));
  double total = 0, floor_total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const double floor = timed_mkbin(floor_dir);
    state.ResumeTiming();
    const double large = timed_mkbin(dir);
    if (large < 0 || floor < 0) {
      state.SkipWithError("mkbin failed");
      break;
    }
    total += large;
    floor_total += floor;
  }
  state.counters["floor_s"] = benchmark::Counter(floor_total, benchmark::Counter::kAvgIterations);
  state.counters["x_floor"] = floor_total > 0 ? total / floor_total : 0;
  fs::remove_all(dir);
  fs::remove_all(floor_dir);
}

void BM_MkbinLargeExcludeList(benchmark::State &state) { large_list(state, "exclude"); }
void BM_MkbinLargeDangerList(benchmark::State &state) { large_list(state, "danger"); }
void BM_MkbinFpReferences(benchmark::State &state) { large_list(state, "fp"); }

void sizes(benchmark::internal::Benchmark *b) {
  b->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Mkbin)->Apply(sizes)->Iterations(3);
BENCHMARK(BM_YamlScan)->Apply(sizes);
BENCHMARK(BM_CompileDetections)->Apply(sizes);
BENCHMARK(BM_Detectors)->Apply(sizes);
BENCHMARK(BM_OneBuild)->Apply(sizes);
BENCHMARK(BM_Writer)->Apply(sizes);
BENCHMARK(BM_RestoreAndSelfTest)->Apply(sizes);
BENCHMARK(BM_MkbinLargeExcludeList)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_MkbinLargeDangerList)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_MkbinFpReferences)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--generate") == 0) {
    const int rules = std::atoi(argv[3]);
    generate(argv[2], rules, argc >= 5 ? std::atoi(argv[4]) : vesk_rules_gen::default_lines(rules));
    return 0;
  }
  if (argc >= 5 && std::strcmp(argv[1], "--generate-large") == 0) {
    const Shape shape = large_shape(argv[3], std::atoi(argv[4]), argc >= 6 && std::strcmp(argv[5], "floor") == 0);
    if (shape.rules < 0) return 2;
    generate(argv[2], shape);
    return 0;
  }
  std::string templ = (fs::temp_directory_path() / "vesk-bench-mkbin-XXXXXX").string();
  if (!mkdtemp(templ.data())) return 1;
  corpus_root = templ;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(corpus_root, ec);
  return 0;
}
