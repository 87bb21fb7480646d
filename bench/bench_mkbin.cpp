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
#include "test_restore_data.h"
#include "vesk_build_config.h"
#include "yaml_scan.h"

namespace {

namespace fs = std::filesystem;

constexpr int kGroups = 20;

struct FunctionClass {
  char code;
  std::vector<const char *> names;
};

const std::vector<FunctionClass> kClasses = {
    {'E', {"system", "exec", "shell_exec", "passthru", "proc_open", "popen", "pcntl_exec"}},
    {'U', {"include", "include_once", "require", "require_once", "file_get_contents", "curl_exec", "curl_init",
           "fsockopen", "stream_socket_client", "pfsockopen", "socket_connect"}},
    {'F', {"fopen", "file_put_contents", "fwrite", "move_uploaded_file", "symlink", "parse_ini_file", "show_source"}},
    {'M', {"mail"}},
    {'O', {"base64_decode", "gzinflate", "gzuncompress", "str_rot13", "eval", "assert", "create_function",
           "call_user_func", "preg_replace", "rawurldecode", "strrev", "openssl_decrypt"}},
};

std::vector<const char *> all_functions() {
  std::vector<const char *> all;
  for (const auto &c : kClasses) all.insert(all.end(), c.names.begin(), c.names.end());
  return all;
}

// Detection i as the reader takes it, and the samples the self-test runs against it.
struct Detection {
  std::string value;
  std::string right;
  std::string wrong;
};

Detection detection_of(int i) {
  const std::string n = std::to_string(i);
  switch (i % 4) {
    case 0:
    case 1:
      return {"r:.*\\bcmd" + n + "\\s+-[a-z]+ .*/cache/x" + n, "run cmd" + n + " -x arg /var/cache/x" + n, "cmd" + n};
    case 2:
      return {"s:payload_" + n + "(", "", ""};
    default:
      return {"c:" + std::string(1, static_cast<char>('a' + i % 26)), "", ""};
  }
}

void write_list(std::ostringstream &y, const std::vector<const char *> &names) {
  y << "[";
  for (size_t i = 0; i < names.size(); ++i) y << (i ? ", " : "") << names[i];
  y << "]\n";
}

// What the generator writes. The defaults are the realistic corpus; the large-list shapes
// below each grow one source that a build once handled in quadratic time.
struct Shape {
  int rules = 1000;
  int lines = 100;             // black URL, RCE and exclude lines
  int exclude_lines = -1;      // -1: `lines`
  int fp_rules = -1;           // -1: rules / 10 (at least 1)
  int fp_list_every = 11;      // every n-th rule names a false-positive id; 0: none
  int large_danger_lines = 0;  // lines of "suspicious_files_list.large"
  int large_danger_rules = 0;  // rules (the first ones) that name it
};

void generate(const fs::path &dir, const Shape &shape) {
  fs::create_directories(dir);
  const int rules = shape.rules;
  const int lines = shape.lines;
  const auto functions = all_functions();
  std::ostringstream y;
  y << "# generated: " << rules << " rules, " << lines << " list lines\n";
  y << "preffix:\n";
  for (const auto &c : kClasses) {
    y << "  - " << c.code << ": ";
    write_list(y, c.names);
  }
  y << "danger:\n  - commands: [system, exec, shell_exec, passthru, proc_open, popen, pcntl_exec]\n"
       "  - code: [eval, assert, create_function]\n";
  y << "writeloggers:\n  - file_put_contents\n  - fwrite\n  - move_uploaded_file\n";
  y << "signs: " << rules << "\n";
  y << "groups:\n";
  for (const auto &c : kClasses) {
    y << "  - class_" << c.code << ": ";
    write_list(y, c.names);
  }
  const int fp_rules = shape.fp_rules >= 0 ? std::max(1, shape.fp_rules) : std::max(1, rules / 10);
  y << "fp_rules:\n";
  for (int i = 1; i <= fp_rules; ++i) {
    y << "  - fp_rule:\n      fp_id: " << i << "\n      filename: app/module" << i << "/handler.php\n"
      << "      detection: 'known_call_" << i << "\\('\n"
      << "      check_right: 'known_call_" << i << "($x)'\n"
      << "      check_wrong: 'other_call($x)'\n";
  }
  y << "rules_group:\n";
  for (int g = 1; g <= kGroups; ++g)
    y << "  - group:\n      group_id: " << g << "\n      group_name: group-" << g << "\n      app_name_id: 0x"
      << std::hex << g << std::dec << "\n      enabled: " << (g % 5 ? "yes" : "no") << "\n";
  y << "rules:\n";
  for (int i = 0; i < rules; ++i) {
    const Detection d = detection_of(i);
    y << "  - rule:\n      id: " << 100000 + i << "\n      description: generated rule " << i
      << "\n      group_id: " << 1 + i % kGroups << "\n      level: " << i % 4 << "\n      action: "
      << (i % 3 == 0 ? "BLOCK" : i % 3 == 1 ? "LOG" : "KILL") << "\n      funcname: \"";
    const int count = 2 + i % 3;
    for (int f = 0; f < count; ++f)
      y << (f ? ", " : "") << functions[static_cast<size_t>(i * 7 + f * 3) % functions.size()];
    y << "\"\n      detection: '" << d.value << "'\n";
    if (!d.right.empty()) y << "      check_right: '" << d.right << "'\n      check_wrong: '" << d.wrong << "'\n";
    if (i % 5 == 0) y << "      check_buf: 'r:[A-Za-z0-9+/]{" << 20 + i % 40 << ",}'\n";
    if (i % 7 == 0) y << "      file_op_name: 'r:\\.ph(p[0-9]?|tml)$'\n      file_op_content: 's:<?php'\n";
    if (i < shape.large_danger_rules)
      y << "      danger_files: large\n";
    else if (i % 10 == 0)
      y << "      danger_files: bench\n";
    if (shape.fp_list_every > 0 && i % shape.fp_list_every == 0)
      y << "      check_fp_list: \"" << 1 + i % fp_rules << "\"\n";
    if (i % 13 == 0) y << "      target: \"fpa_negative, before_execution_negative\"\n";
  }
  std::ofstream(dir / "rules.yaml") << y.str();

  std::ofstream urls(dir / "black_urls_list"), rce(dir / "rce_patterns_list");
  for (int i = 0; i < lines; ++i) {
    urls << "host" << i << ".example.net/path" << i % 7 << "\n";
    rce << "label" << i << "|" << (i % 4 ? "block" : "log") << "|.*\\btool" << i << "\\s+-[a-z]\\s\n";
  }
  // No line of either file-name list ends with another, so every line is kept and is
  // compared against every line kept before it: the worst case of the suffix-cover rule.
  std::ofstream excl(dir / "exclude_files_list");
  for (int i = 0, n = shape.exclude_lines >= 0 ? shape.exclude_lines : lines; i < n; ++i)
    excl << "site" << i << "/public/index" << i << ".php\n";
  if (shape.large_danger_lines > 0) {
    std::ofstream large(dir / "suspicious_files_list.large");
    for (int i = 0; i < shape.large_danger_lines; ++i) large << "uploads/u" << i << "/shell" << i << ".php\n";
  }
  std::ofstream params(dir / "params_pattern_list");
  const char *flags[] = {"black_urls_list", "rce_patterns_list", "suspicious_files_list, black_urls_list",
                         "rce_patterns_list, log_check_list"};
  for (size_t i = 0; i < functions.size(); ++i) params << functions[i] << ": " << flags[i % 4] << "\n";
  // Danger-file lists are short in practice; every tenth rule reads this one.
  std::ofstream susp(dir / "suspicious_files_list.bench");
  for (const char *ext : {".php", ".phtml", ".php5", ".phar", ".htaccess", ".user.ini", ".pl", ".cgi", ".asp",
                          ".jsp", ".shtml", ".py", ".sh", ".exe", ".dll", ".so", ".bat", ".cmd", ".vbs", ".ps1"})
    susp << ext << "\n";
}

void generate(const fs::path &dir, int rules, int lines) {
  Shape shape;
  shape.rules = rules;
  shape.lines = lines;
  generate(dir, shape);
}

// The large-list shapes, each with its floor: the same corpus without the large source.
// `n` is the size of the large source.
Shape large_shape(const std::string &kind, int n, bool floor) {
  Shape shape;
  if (kind == "exclude") {
    shape.exclude_lines = floor ? shape.lines : n;
  } else if (kind == "danger") {
    // A few rules name the same large list: it is merged once per build, not per rule.
    shape.large_danger_lines = n;
    shape.large_danger_rules = floor ? 0 : 4;
  } else if (kind == "fp") {
    // n rules, each naming one of n false-positive ids.
    shape.rules = n;
    shape.fp_rules = n;
    shape.fp_list_every = floor ? 0 : 1;
  } else {
    shape.rules = -1;
  }
  return shape;
}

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
  generate(c.dir, rules, std::max(10, rules / 10));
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
    generate(argv[2], rules, argc >= 5 ? std::atoi(argv[4]) : std::max(10, rules / 10));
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
