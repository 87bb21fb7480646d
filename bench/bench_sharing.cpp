// How much of an attached storage processes share: the memory of eight processes on one
// storage, as the kernel accounts it (/proc/PID/smaps_rollup: RSS, PSS, private dirty).
//
//   dump    eight processes started one by one, each attaching to the same memory-map
//           dump (separate module processes on one host);
//   forked  one process attaches to the image, then forks eight children (a process
//           manager that attaches in its master before it forks its workers).
//
// Every process then runs 2,000 checks over 10 PHP functions with call parameters, the
// fast parameter checks and a running script with a whitelist record. The figures are
// taken while all processes of a scenario are alive (PSS divides a shared page among the
// processes that map it): before the attach (the floor: what the program itself holds),
// after the attach, and after the checks. The check chain's index, built on the first
// check, is the process's own by design; its size is reported beside the figures.
//
// Each scenario runs twice: with the JIT cache of the stored patterns switched off, which
// the goals are about, and with the cache at its default limit, whose memory (its own
// count, and what it adds to private dirty) is reported apart.
//
//   bench_sharing [RULES]      generates RULES rules (default 10,000), bench_mkbin's corpus
//   bench_sharing --dir DIR    uses the rule sources in DIR (built there with make-storage)
//
// Goals, in the same run: from a dump, private dirty above the floor at most 1 MiB after
// the attach and at most 1 MiB + the index after the checks; the PSS of each of the eight
// processes at most a sixth of a process's RSS (after the checks, plus the index); forked
// children the same.
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "check_chain.h"
#include "child_process.h"
#include "rules_generator.h"
#include "vesk_runtime.h"

namespace {

namespace fs = std::filesystem;

constexpr int PROCESSES = 8;
constexpr int CHECKS = 2000;
constexpr int DEFAULT_RULES = 10000;
constexpr int64_t MIB = 1024 * 1024;
constexpr const char *SCRIPT = "/var/www/site/index.php";

// ---- the storage ------------------------------------------------------------------------

// Runs the tool with args in dir, its standard output thrown away; its status.
int run_tool(const fs::path &dir, const std::vector<std::string> &args) {
  return vesk_test::run_program(dir, VESK_TOOL_PATH, args, "", vesk_test::Streams::discard_out).status;
}

void put_u16(std::string &out, uint16_t v) { out.append(reinterpret_cast<const char *>(&v), sizeof v); }
void put_u32(std::string &out, uint32_t v) { out.append(reinterpret_cast<const char *>(&v), sizeof v); }

// A version-4 whitelist: a record for all scripts and one for the running script, so
// that the attach reads a whitelist and every check consults both entries.
void write_whitelist(const fs::path &path) {
  std::string data;
  put_u32(data, 4);
  auto record = [&](const std::string &name, const std::vector<uint32_t> &ids) {
    put_u16(data, static_cast<uint16_t>(name.size() + 1));
    data += name;
    data += '\0';
    data += static_cast<char>(ids.size());
    for (uint32_t id : ids) put_u32(data, id);
  };
  record("", {100001, 100002});
  record(SCRIPT, {100010, 100020, 100030});
  std::ofstream(path, std::ios::binary) << data;
}

// Builds the image and its dump in dir (generating the sources first when rules > 0).
bool prepare(const fs::path &dir, int rules) {
  if (rules > 0) vesk_rules_gen::generate(dir, rules, vesk_rules_gen::default_lines(rules));
  if (run_tool(dir, {"mkbin"}) != 0) return false;
  if (run_tool(dir, {"mkdump", ".rules", ".rulesdump"}) != 0) return false;
  std::ofstream(dir / ".vesk-lock");
  write_whitelist(dir / "rules_whitelist");
  return true;
}

// ---- the worker side --------------------------------------------------------------------

// A worker reports a stage with one line on its standard output (shared with the other
// workers; a line is one write, shorter than a pipe's atomic size) and waits for SIGUSR1
// before it goes on (blocked from the start, so a signal sent early stays pending).
void report(const char *stage, int64_t index = 0, int64_t jit = 0) {
  char line[128];
  const int n = std::snprintf(line, sizeof line, "%s %d %" PRId64 " %" PRId64 "\n", stage, static_cast<int>(getpid()),
                              index, jit);
  if (write(STDOUT_FILENO, line, static_cast<size_t>(n)) != n) _exit(3);
}

void wait_for_go() {
  sigset_t go;
  sigemptyset(&go);
  sigaddset(&go, SIGUSR1);
  int signal = 0;
  if (sigwait(&go, &signal) != 0) _exit(4);
}

int64_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
}

const char *const FUNCTIONS[] = {"system", "exec", "include",       "fopen",        "file_get_contents",
                                 "mail",   "eval", "base64_decode", "preg_replace", "curl_exec"};
const char *const PARAMS[] = {"ls -la /tmp",
                              "/var/www/site/lib/x.php",
                              "http://www.host7.example.net/path1",
                              "r",
                              "YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXo0MjQyNDI=",
                              "known_call_3($x)"};

// The calls a module makes for one hooked function: parameters, fast parameter checks,
// the chain on the call history.
void run_checks() {
  vesk_queue_buffer_init(3);
  CheckResult result;
  for (int i = 0; i < CHECKS; ++i) {
    if (i % 100 == 0) vesk_set_cur_php_fname(SCRIPT, nullptr, 1);  // a new request
    const char *function = FUNCTIONS[i % 10];
    vesk_free_func_params_new();
    const char *p0 = PARAMS[i % 6];
    const char *p1 = PARAMS[(i / 6) % 6];
    vesk_add_func_param_new(p0, static_cast<int32_t>(std::strlen(p0)));
    vesk_add_func_param_new(p1, static_cast<int32_t>(std::strlen(p1)));
    char code[] = "e";
    code[0] = "euf"[i % 3];
    vesk_param_check(code, nullptr, 6);
    vesk_queue_buffer_add("euofm"[i % 5]);
    const char *history = vesk_queue_buffer_string();
    char text[4096];
    const std::size_t length = std::min<std::size_t>(vesk_queue_buffer_string_len(), sizeof text - 1);
    std::memcpy(text, history, length);
    text[length] = '\0';
    vesk_check_chain(nullptr, &result, 0, function, text, length, 0, 0);
  }
}

// dump: attach to the dump in dir, then check. forked: attach to the image, fork the
// workers, and let them check; the master stays as the process they share with.
int worker_main(const std::string &mode, const fs::path &dir, const char *jit_limit) {
  sigset_t go;
  sigemptyset(&go);
  sigaddset(&go, SIGUSR1);
  sigprocmask(SIG_BLOCK, &go, nullptr);
  if (vesk_set_install_dir(dir.c_str()) != 0) return 2;
  if (std::strcmp(jit_limit, "default") != 0) vesk_set_jit_cache_limit(std::strtoull(jit_limit, nullptr, 10));
  const bool forked = mode == "forked";
  report("ready");
  wait_for_go();
  const std::string image = (dir / ".rules").string();
  const AttachOptions options{image.c_str(), nullptr};
  const int rc = vesk_make_global_copy(forked ? &options : nullptr);
  const char *how = vesk_attach_result_text(rc);
  if (rc != VESK_ATTACH_OK || std::strstr(how, forked ? "(image)" : "(memory-map dump)") == nullptr) {
    std::fprintf(stderr, "attach: %s\n", how);
    return 5;
  }
  if (forked) {
    report("master");
    wait_for_go();  // measured before it forks
    for (int i = 0; i < PROCESSES; ++i) {
      const pid_t pid = fork();
      if (pid < 0) return 6;
      if (pid == 0) break;
      if (i + 1 == PROCESSES) {
        // The master waits for its workers and leaves with them.
        int status = 0, failed = 0;
        while (wait(&status) > 0) failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        return failed ? 7 : 0;
      }
    }
  }
  report("attached");
  wait_for_go();
  const int64_t heap_before = heap_in_use();
  vesk_check_chain_index_build(vesk_get_global_data());
  const int64_t index_bytes = heap_in_use() - heap_before;
  run_checks();
  VeskJitCacheStats jit{};
  vesk_get_jit_cache_stats(&jit);
  report("checked", index_bytes, static_cast<int64_t>(jit.bytes + jit.stack_bytes));
  wait_for_go();
  vesk_free_global_copy();
  return 0;
}

// ---- the measuring side -----------------------------------------------------------------

struct Memory {
  int64_t rss = 0, pss = 0, private_dirty = 0;  // bytes
};

// Takes the Rss, Pss or Private_Dirty line of an smaps file into m.
void take_field(const std::string &line, Memory &m) {
  int64_t *field = line.rfind("Rss:", 0) == 0             ? &m.rss
                   : line.rfind("Pss:", 0) == 0           ? &m.pss
                   : line.rfind("Private_Dirty:", 0) == 0 ? &m.private_dirty
                                                          : nullptr;
  if (field != nullptr) *field += std::atoll(line.c_str() + line.find(':') + 1) * 1024;
}

// The whole process.
Memory read_rollup(int pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) take_field(line, m);
  return m;
}

// The process's mappings of the file whose path ends with suffix.
Memory read_mapping(int pid, const std::string &suffix) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    // A mapping's first line begins with its address range ("lo-hi perms offset ...").
    const std::size_t dash = line.find('-');
    if (dash != std::string::npos && dash > 0 && dash < line.find(' ') &&
        std::isxdigit(static_cast<unsigned char>(line[0])))
      inside = line.ends_with(suffix);
    else if (inside)
      take_field(line, m);
  }
  return m;
}

struct Report {
  int pid = 0;
  int64_t index = 0, jit = 0;  // bytes of the check chain's index and of the JIT cache
};

struct Stage {
  Memory process;
  Memory dump;  // the dump's own mapping
};

struct Worker {
  int pid = 0;
  Stage floor, attached, checked;
  Report after_checks;
};

Stage read_stage(int pid) { return {read_rollup(pid), read_mapping(pid, "/.rulesdump")}; }

double mib(int64_t bytes) { return static_cast<double>(bytes) / MIB; }

struct Group {
  std::FILE *from = nullptr;  // the workers' reports
  std::vector<pid_t> started;
};

// Starts count processes of this program in worker mode, sharing one pair of pipes.
bool start(Group &g, const std::string &mode, const fs::path &dir, const std::string &jit_limit, int count) {
  int up[2];
  if (pipe(up) != 0) return false;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      dup2(up[1], STDOUT_FILENO);
      close(up[0]);
      close(up[1]);
      execl("/proc/self/exe", "bench_sharing", "--worker", mode.c_str(), dir.c_str(), jit_limit.c_str(),
            static_cast<char *>(nullptr));
      _exit(127);
    }
    g.started.push_back(pid);
  }
  close(up[1]);
  g.from = fdopen(up[0], "r");
  return g.from != nullptr;
}

// Reads count reports of stage, in pid order.
bool collect(Group &g, const char *stage, int count, std::vector<Report> &out) {
  out.clear();
  char name[32];
  Report r;
  while (static_cast<int>(out.size()) < count) {
    if (std::fscanf(g.from, "%31s %d %" SCNd64 " %" SCNd64, name, &r.pid, &r.index, &r.jit) != 4) return false;
    if (std::strcmp(name, stage) != 0) return false;
    out.push_back(r);
  }
  std::sort(out.begin(), out.end(), [](const Report &a, const Report &b) { return a.pid < b.pid; });
  return true;
}

void go(const std::vector<Report> &reports) {
  for (const Report &r : reports) kill(r.pid, SIGUSR1);
}

bool finish(Group &g) {
  std::fclose(g.from);
  bool ok = true;
  for (pid_t pid : g.started) {
    int status = 0;
    ok &= waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok;
}

void print_row(const char *who, int pid, const Memory &m, const Memory &floor) {
  std::printf("  %-8s %7d  RSS %7.2f  PSS %7.2f  private dirty %7.2f  (above floor %+.2f)\n", who, pid, mib(m.rss),
              mib(m.pss), mib(m.private_dirty), mib(m.private_dirty - floor.private_dirty));
}

// Means over the workers at one stage, and the largest private dirty above the floor.
struct Summary {
  Memory process, dump;
  int64_t private_dirty_above = 0;
};

Summary summarise(const std::vector<Worker> &workers, Stage Worker::*stage) {
  Summary s;
  for (const Worker &w : workers) {
    const Stage &at = w.*stage;
    s.process.rss += at.process.rss;
    s.process.pss += at.process.pss;
    s.dump.rss += at.dump.rss;
    s.dump.pss += at.dump.pss;
    s.dump.private_dirty = std::max(s.dump.private_dirty, at.dump.private_dirty);
    s.private_dirty_above = std::max(s.private_dirty_above, at.process.private_dirty - w.floor.process.private_dirty);
  }
  const auto n = static_cast<int64_t>(workers.size());
  for (int64_t *mean : {&s.process.rss, &s.process.pss, &s.dump.rss, &s.dump.pss}) *mean /= n;
  return s;
}

bool goal(const std::string &text, bool held) {
  std::printf("  goal %-70s %s\n", text.c_str(), held ? "held" : "MISSED");
  return held;
}

template <typename... Figures>
std::string format(const char *format, Figures... figures) {
  char text[160];
  std::snprintf(text, sizeof text, format, figures...);
  return text;
}

// One scenario: the workers' figures at each stage, then its goals.
struct Outcome {
  bool held = false;
  int64_t private_dirty_checked = 0;  // the largest above the floor after the checks
};

// One scenario: the workers' figures at each stage, then its goals (without the JIT cache)
// or what the JIT cache adds to the run without it.
Outcome scenario(const std::string &mode, const fs::path &dir, bool jit, const Outcome *without_jit) {
  const std::string jit_limit = jit ? "default" : "0";
  const bool forked = mode == "forked";
  const int starters = forked ? 1 : PROCESSES;
  Group g;
  if (!start(g, mode, dir, jit_limit, starters)) return {};
  std::vector<Report> reports;
  std::vector<Worker> workers;
  Worker master;

  if (!collect(g, "ready", starters, reports)) return {};
  for (const Report &r : reports)
    (forked ? master : workers.emplace_back()) = Worker{r.pid, read_stage(r.pid), {}, {}, {}};
  go(reports);
  if (forked) {
    if (!collect(g, "master", 1, reports)) return {};
    master.attached = read_stage(master.pid);
    go(reports);
  }
  if (!collect(g, "attached", PROCESSES, reports)) return {};
  if (forked)
    for (const Report &r : reports) workers.push_back(Worker{r.pid, {}, {}, {}, {}});
  for (Worker &w : workers) {
    w.attached = read_stage(w.pid);
    // A forked child's floor is what it holds the moment it exists: nothing of its own.
    if (forked) w.floor = w.attached;
  }
  go(reports);
  if (!collect(g, "checked", PROCESSES, reports)) return {};
  for (Worker &w : workers) {
    w.checked = read_stage(w.pid);
    for (const Report &r : reports)
      if (r.pid == w.pid) w.after_checks = r;
  }
  if (forked) master.checked = read_stage(master.pid);
  go(reports);
  const bool ended = finish(g);

  std::printf("\n%s: %d processes, %d checks each, JIT cache %s (MiB)\n",
              forked ? "children forked after an image attach" : "processes on one dump", PROCESSES, CHECKS,
              jit ? "at its default limit" : "off");
  if (forked) {
    std::printf(" the master\n");
    print_row("floor", master.pid, master.floor.process, master.floor.process);
    print_row("attached", master.pid, master.attached.process, master.floor.process);
    print_row("checked", master.pid, master.checked.process, master.floor.process);
  } else {
    std::printf(" before the attach (floor)\n");
    for (const Worker &w : workers) print_row("floor", w.pid, w.floor.process, w.floor.process);
  }
  std::printf(" after the attach%s\n", forked ? " (the children right after the fork)" : "");
  for (const Worker &w : workers) print_row("attached", w.pid, w.attached.process, w.floor.process);
  std::printf(" after %d checks\n", CHECKS);
  for (const Worker &w : workers) print_row("checked", w.pid, w.checked.process, w.floor.process);

  const Summary a = summarise(workers, &Worker::attached);
  const Summary c = summarise(workers, &Worker::checked);
  int64_t index = 0, jit_bytes = 0;
  for (const Worker &w : workers) {
    index = std::max(index, w.after_checks.index);
    jit_bytes = std::max(jit_bytes, w.after_checks.jit);
  }
  // One process's RSS: a process on the dump holds all it touched; a forked child counts
  // only the pages it touched since the fork, while its master holds the whole storage.
  const int64_t rss_attached = forked ? master.attached.process.rss : a.process.rss;
  const int64_t rss_checked = forked ? std::max(master.checked.process.rss, c.process.rss) : c.process.rss;
  std::printf(" per process: the check chain's index %.2f\n", mib(index));
  if (!forked)
    std::printf(
        " the dump's mapping, per process: RSS %.2f PSS %.2f private dirty %.2f after the attach, "
        "RSS %.2f PSS %.2f private dirty %.2f after the checks\n",
        mib(a.dump.rss), mib(a.dump.pss), mib(a.dump.private_dirty), mib(c.dump.rss), mib(c.dump.pss),
        mib(c.dump.private_dirty));
  std::printf(" mean PSS %.2f of RSS %.2f after the attach, %.2f of %.2f after the checks\n", mib(a.process.pss),
              mib(rss_attached), mib(c.process.pss), mib(rss_checked));

  Outcome out{ended, c.private_dirty_above};
  if (jit) {
    std::printf(
        " the JIT cache: %.2f per process by its own count (with its run stack; limit %.2f); private "
        "dirty above the floor after the checks %.2f, %+.2f over the run without it\n",
        mib(jit_bytes), mib(static_cast<int64_t>(VESK_JIT_CACHE_DEFAULT_LIMIT)), mib(c.private_dirty_above),
        mib(c.private_dirty_above - (without_jit ? without_jit->private_dirty_checked : 0)));
  } else {
    out.held &= goal(format("private dirty above the floor after the attach %.2f <= 1 MiB", mib(a.private_dirty_above)),
                     a.private_dirty_above <= MIB);
    out.held &= goal(format("private dirty above the floor after the checks %.2f <= 1 MiB + index = %.2f",
                            mib(c.private_dirty_above), mib(MIB + index)),
                     c.private_dirty_above <= MIB + index);
    out.held &= goal(format("PSS after the attach %.2f <= RSS / 6 = %.2f", mib(a.process.pss), mib(rss_attached) / 6),
                     a.process.pss * 6 <= rss_attached);
    // The index is the process's own by design, as in the goal above.
    out.held &= goal(format("PSS after the checks %.2f <= RSS / 6 + index = %.2f", mib(c.process.pss),
                            mib(rss_checked) / 6 + mib(index)),
                     c.process.pss * 6 <= rss_checked + 6 * index);
  }
  if (!ended) std::printf("  a worker failed\n");
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 5 && std::strcmp(argv[1], "--worker") == 0) return worker_main(argv[2], argv[3], argv[4]);

  int rules = DEFAULT_RULES;
  fs::path sources;
  if (argc == 3 && std::strcmp(argv[1], "--dir") == 0) {
    sources = fs::absolute(argv[2]);
    rules = 0;
  } else if (argc == 2 && std::atoi(argv[1]) > 0) {
    rules = std::atoi(argv[1]);
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: %s [RULES | --dir DIR]\n", argv[0]);
    return 2;
  }
  std::optional<vesk_test::TempDir> generated;
  if (sources.empty()) generated.emplace();
  const fs::path dir = generated ? generated->path : sources;
  const bool ready = prepare(dir, rules);
  bool held = false;
  if (ready) {
    std::printf("storage: image %.2f MiB, dump %.2f MiB\n", mib(static_cast<int64_t>(fs::file_size(dir / ".rules"))),
                mib(static_cast<int64_t>(fs::file_size(dir / ".rulesdump"))));
    std::fflush(stdout);
    held = true;
    for (const char *mode : {"dump", "forked"}) {
      const Outcome without_jit = scenario(mode, dir, false, nullptr);
      std::fflush(stdout);
      const Outcome with_jit = scenario(mode, dir, true, &without_jit);
      std::fflush(stdout);
      held &= without_jit.held && with_jit.held;
    }
  } else {
    std::fprintf(stderr, "could not build the storage\n");
  }
  return ready && held ? 0 : 1;
}
