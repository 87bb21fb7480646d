// Attaching to a storage of 16 MiB: a dump is mapped in place and only the pages the attach
// reads (the root, the compiled patterns it looks at) are brought in, an image is read,
// checked and relocated as a whole. `cksum` over the image file is the yardstick for the image form.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "rules_sources.h"
#include "vesk_runtime.h"

namespace {

namespace fs = std::filesystem;

// Black-URL lines that make the storage region about 16 MiB.
constexpr int URL_LINES = 165000;

// The storage's sources and outputs; the directory is also the installation directory.
const vesk_test::TempDir g_dir;

// Runs program with args in the bench directory, standard output discarded; its status.
int run(const std::string &program, const std::vector<std::string> &args) {
  return vesk_test::spawn_quietly(g_dir.path, program, args);
}

void set_mtime(const fs::path &path, time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

bool prepare() {
  vesk_test::write_small_storage(g_dir, 1);
  {
    std::ofstream urls(g_dir / "black_urls_list");
    char line[64];
    for (int i = 0; i < URL_LINES; ++i) {
      std::snprintf(line, sizeof line, "host-%06d.example.test/p\n", i);
      urls << line;
    }
  }
  if (run(VESK_TOOL_PATH, {"mkbin"}) != 0) return false;
  if (run(VESK_TOOL_PATH, {"mkdump", ".rules", ".rulesdump"}) != 0) return false;
  std::ofstream(g_dir / ".vesk-lock");
  // The directory is its own installation directory: the storage is candidate B.
  return vesk_set_install_dir(g_dir.path.c_str()) == 0;
}

long minor_faults() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

void attach_loop(benchmark::State &state) {
  const long faults_before = minor_faults();
  for (auto _ : state) {
    if (vesk_make_global_copy(nullptr) != VESK_ATTACH_OK) {
      state.SkipWithError("attach failed");
      break;
    }
    benchmark::DoNotOptimize(vesk_get_global_data());
    vesk_free_global_copy();
  }
  state.counters["minor_faults"] =
      benchmark::Counter(static_cast<double>(minor_faults() - faults_before), benchmark::Counter::kAvgIterations);
}

void BM_AttachFromDump(benchmark::State &state) {
  const time_t now = time(nullptr);
  set_mtime(g_dir / ".rules", now);
  set_mtime(g_dir / ".rulesdump", now);
  attach_loop(state);
  state.counters["storage_MiB"] = static_cast<double>(fs::file_size(g_dir / ".rulesdump") - 32) / (1 << 20);
}

void BM_AttachFromImage(benchmark::State &state) {
  const time_t now = time(nullptr);
  set_mtime(g_dir / ".rules", now);
  set_mtime(g_dir / ".rulesdump", now - 1);  // older than its image: not used
  attach_loop(state);
  state.counters["image_MiB"] = static_cast<double>(fs::file_size(g_dir / ".rules")) / (1 << 20);
}

// The yardstick: a process that reads and checksums the image file once.
void BM_CksumImage(benchmark::State &state) {
  for (auto _ : state)
    if (run("cksum", {".rules"}) != 0) {
      state.SkipWithError("cksum failed");
      break;
    }
}

// The cost of starting a process, to be taken off the yardstick.
void BM_SpawnTrue(benchmark::State &state) {
  for (auto _ : state)
    if (run("true", {}) != 0) {
      state.SkipWithError("true failed");
      break;
    }
}

BENCHMARK(BM_AttachFromDump)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AttachFromImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CksumImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpawnTrue)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const bool ready = prepare();
  if (ready) {
    benchmark::RunSpecifiedBenchmarks();
  } else {
    std::fprintf(stderr, "could not build the storage to attach to\n");
  }
  benchmark::Shutdown();
  vesk_set_install_dir(nullptr);
  return ready ? 0 : 1;
}
