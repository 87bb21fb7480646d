// `mkbin` on large generated rule directories, end to end and by stage.
//
// The generator (tests/support/rules_generator.h) writes N detector rules over realistic
// PHP functions (regular-expression, literal and single-character detections with their
// samples, matchers, false-positive references, danger-file lists), N/10 false-positive
// rules, 20 rule groups, the function tables, and list files of K = N/10 lines. Run it
// alone with
//   bench_mkbin --generate DIR RULES [LINES]
// and one of the large-list corpora (KIND exclude, danger or fp; N its size) with
//   bench_mkbin --generate-large DIR KIND N [floor]
//
// The figures of one run, for 1,000, 10,000 and 100,000 rules
//   bench_mkbin --benchmark_filter=Against
// are mkbin against its floor (x_floor; floor_s: one libyaml token scan of "rules.yaml",
// compiling and studying every distinct pattern once, writing an image of the same size
// once with fsync), the peak memory of the tool's processes (peak_MiB, and x_image against
// the image), the growth from 10,000 to 100,000 rules (x_10k), and mkdump against dd
// copying the same image with fsync (x_dd). The stages measured besides: one scan of
// "rules.yaml" through the scan loop, compiling the N detections, the detector reader with
// its copies, one complete build, the image writer, and the restore with the restore
// self-test.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pcre.h>
#include <unistd.h>
#include <yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench_corpus.h"
#include "brp_alloc.h"
#include "child_process.h"
#include "detectors.h"
#include "fp_rules.h"
#include "global_data.h"
#include "image.h"
#include "mk_binfile.h"
#include "rules_generator.h"
#include "test_region.h"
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

// One generated directory per size (bench_corpus.h).
struct Corpus {
  fs::path dir;
  int rules = 0;
};

Corpus corpus(int rules) { return {bench_corpus::generated(rules), rules}; }

using vesk_test::InDir;

// Runs the tool (or another program) in dir with its output thrown away: the exit status
// (128 + signal), and the peak resident memory of the process and its children in KiB.
vesk_test::RunResult run_in(const fs::path &dir, const char *program, const std::vector<std::string> &args) {
  return vesk_test::run_program(dir, program, args, "", vesk_test::Streams::discard);
}

int run_mkbin(const fs::path &dir) { return run_in(dir, VESK_TOOL_PATH, {"mkbin"}).status; }

using Buffer = vesk_test::HeapBlock<unsigned char>;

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
  const Corpus c = corpus(static_cast<int>(state.range(0)));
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
  const Corpus c = corpus(static_cast<int>(state.range(0)));
  const std::string path = (c.dir / "rules.yaml").string();
  size_t tokens = 0;
  for (auto _ : state)
    vesk_yaml_scan(path.c_str(), {"[9001] init", "[9002] open"},
                   [&](const YamlToken &, YamlReaderState &) { ++tokens; });
  benchmark::DoNotOptimize(tokens);
  set_rate(state, c.rules);
}

// Compiles and studies every pattern once, as the detector reader does.
template <class Patterns>
void compile_each(const Patterns &patterns) {
  for (const std::string &p : patterns) {
    const char *error = nullptr;
    int offset = 0;
    pcre *code = pcre_compile(p.c_str(), 0, &error, &offset, nullptr);
    if (!code) continue;
    pcre_extra *extra = pcre_study(code, 0, &error);
    if (extra) pcre_free_study(extra);
    pcre_free(code);
  }
}

void BM_CompileDetections(benchmark::State &state) {
  const int rules = static_cast<int>(state.range(0));
  std::vector<std::string> patterns;
  for (int i = 0; i < rules; ++i) {
    Detection d = detection_of(i);
    if (d.value.rfind("r:", 0) == 0) patterns.push_back("^" + d.value.substr(2));
  }
  for (auto _ : state) compile_each(patterns);
  set_rate(state, rules);
}

void BM_Detectors(benchmark::State &state) {
  const Corpus c = corpus(static_cast<int>(state.range(0)));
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
  const Corpus c = corpus(static_cast<int>(state.range(0)));
  InDir in(c.dir);
  const uint64_t size = sized();
  for (auto _ : state) benchmark::DoNotOptimize(build_into(size));
  state.counters["region_MiB"] = static_cast<double>(size) / (1 << 20);
  set_rate(state, c.rules);
}

void BM_Writer(benchmark::State &state) {
  const Corpus c = corpus(static_cast<int>(state.range(0)));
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
  const Corpus c = corpus(static_cast<int>(state.range(0)));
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
  const fs::path dir = bench_corpus::root() / ("large-" + kind + "-" + std::to_string(n));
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

// ---------------------------------------------------------------------------------------
// mkbin and mkdump against the floor of what they do, measured side by side in one run.
//
// The floor of mkbin: one libyaml token scan of "rules.yaml", compiling and studying every
// distinct pattern of the sources once, and writing an image of the same size once, with
// fsync. The floor of mkdump: dd copying the image with fsync.

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The anchored text the detector reader compiles for a detection value; empty for the
// literal and single-character forms.
std::string detection_pattern(const std::string &value) {
  if (value.rfind("s:", 0) == 0 || value.rfind("c:", 0) == 0) return "";
  const std::string p = value.rfind("r:", 0) == 0 ? value.substr(2) : value;
  return p.rfind('^', 0) == 0 ? p : "^" + p;
}

// Every distinct pattern text of the sources in dir, found in one token scan of the rules
// file (detections of rules and false-positive rules, "r:" matchers) and in the RCE list.
std::set<std::string> scan_patterns(const fs::path &dir) {
  std::set<std::string> patterns;
  FILE *file = std::fopen((dir / "rules.yaml").c_str(), "r");
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_file(&parser, file);
  bool key = false, in_fp_rules = false;
  std::string last_key;
  for (bool more = true; more;) {
    yaml_token_t token;
    if (!yaml_parser_scan(&parser, &token)) break;
    more = token.type != YAML_STREAM_END_TOKEN;
    if (token.type == YAML_KEY_TOKEN) key = true;
    if (token.type == YAML_VALUE_TOKEN) key = false;
    if (token.type == YAML_SCALAR_TOKEN) {
      const std::string text(reinterpret_cast<const char *>(token.data.scalar.value), token.data.scalar.length);
      if (key) {
        if (text == "fp_rules") in_fp_rules = true;
        if (text == "rules_group" || text == "rules") in_fp_rules = false;
        last_key = text;
      } else if (last_key == "detection") {
        patterns.insert(in_fp_rules ? text : detection_pattern(text));
      } else if ((last_key == "check_buf" || last_key == "file_op_name" || last_key == "file_op_content" ||
                  last_key == "script_ext") &&
                 text.rfind("r:", 0) == 0) {
        patterns.insert(text.substr(2));
      }
    }
    yaml_token_delete(&token);
  }
  yaml_parser_delete(&parser);
  std::fclose(file);
  std::ifstream rce(dir / "rce_patterns_list");
  for (std::string line; std::getline(rce, line);) {
    const std::size_t second = line.find('|', line.find('|') + 1);
    if (second != std::string::npos) patterns.insert(line.substr(second + 1));
  }
  patterns.erase("");
  return patterns;
}

void write_synced(const fs::path &path, const std::string &bytes) {
  const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || fsync(fd) != 0)
    std::abort();
  close(fd);
}

double mkbin_floor(const fs::path &dir, const std::string &image) {
  const auto start = std::chrono::steady_clock::now();
  compile_each(scan_patterns(dir));
  write_synced(dir / "floor.rules", image);
  const double took = seconds_since(start);
  fs::remove(dir / "floor.rules");
  return took;
}

// mkbin times of this run, by rules, for the growth from 10,000 to 100,000 rules.
std::map<int, double> mkbin_seconds;

void BM_MkbinAgainstFloor(benchmark::State &state) {
  const Corpus c = corpus(static_cast<int>(state.range(0)));
  double total = 0, floor_total = 0;
  long peak_kib = 0;
  uintmax_t image_size = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const vesk_test::RunResult ran = run_in(c.dir, VESK_TOOL_PATH, {"mkbin"});
    const double took = seconds_since(start);
    state.PauseTiming();
    if (ran.status != 0) {
      state.SkipWithError("mkbin failed");
      break;
    }
    total += took;
    peak_kib = std::max(peak_kib, ran.peak_kib);
    const std::string image = vesk_test::slurp(c.dir / ".rules");
    image_size = image.size();
    floor_total += mkbin_floor(c.dir, image);
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  if (runs == 0 || floor_total <= 0) return;
  mkbin_seconds[c.rules] = total / runs;
  state.counters["floor_s"] = floor_total / runs;
  state.counters["x_floor"] = total / floor_total;
  state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024;
  state.counters["image_MiB"] = static_cast<double>(image_size) / (1 << 20);
  state.counters["x_image"] = static_cast<double>(peak_kib) * 1024 / static_cast<double>(image_size);
  if (c.rules == 100000 && mkbin_seconds.count(10000)) state.counters["x_10k"] = total / runs / mkbin_seconds[10000];
}

void BM_MkdumpAgainstDd(benchmark::State &state) {
  const Corpus c = corpus(static_cast<int>(state.range(0)));
  if (!fs::exists(c.dir / ".rules") && run_mkbin(c.dir) != 0) {
    state.SkipWithError("mkbin failed");
    return;
  }
  double total = 0, dd_total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const vesk_test::RunResult dumped = run_in(c.dir, VESK_TOOL_PATH, {"mkdump", ".rules", "bench.rulesdump"});
    total += seconds_since(start);
    state.PauseTiming();
    start = std::chrono::steady_clock::now();
    const vesk_test::RunResult copied =
        run_in(c.dir, "/bin/dd", {"if=.rules", "of=bench.dd", "bs=1M", "conv=fsync", "status=none"});
    dd_total += seconds_since(start);
    if (dumped.status != 0 || copied.status != 0) {
      state.SkipWithError("mkdump or dd failed");
      break;
    }
    fs::remove(c.dir / "bench.rulesdump");
    fs::remove(c.dir / "bench.dd");
    state.ResumeTiming();
  }
  if (dd_total <= 0) return;
  state.counters["dd_s"] = dd_total / static_cast<double>(state.iterations());
  state.counters["x_dd"] = total / dd_total;
}

void BM_MkbinLargeExcludeList(benchmark::State &state) { large_list(state, "exclude"); }
void BM_MkbinLargeDangerList(benchmark::State &state) { large_list(state, "danger"); }
void BM_MkbinFpReferences(benchmark::State &state) { large_list(state, "fp"); }

void sizes(benchmark::internal::Benchmark *b) {
  b->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
}

// In this order: the 100,000-rule run reports its growth over the 10,000-rule one.
BENCHMARK(BM_MkbinAgainstFloor)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_MkdumpAgainstDd)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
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
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
