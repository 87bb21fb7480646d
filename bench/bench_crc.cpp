// CRC-32 throughput, whole-image restore throughput and, for comparison, GNU cksum over the
// same bytes (the 16 MiB of region data, and the image file made of them). Figures are
// printed as MB/s (10^6 bytes), followed by the time of each against cksum's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "brp_alloc.h"
#include "child_process.h"
#include "crc32.h"
#include "image.h"
#include "test_region.h"
#include "vesk_build_config.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t REGION_SIZE = 16u << 20;
constexpr const char *CKSUM = "/usr/bin/cksum";

struct VESK_PACKED Record {
  Record *next;
  char *name;
  uint64_t flags;
  unsigned char body[40];
};

// A storage-like region: records that point at their names and at one another, filled to
// about nine tenths like a built storage, which ends with free room.
void build(void *region) {
  brp_make_pointers_table(region, 1);
  Record *prev = nullptr;
  char name[32];
  for (uint64_t i = 0; brp_summary_allocation_size(region) < REGION_SIZE / 10 * 9; ++i) {
    auto *r = static_cast<Record *>(brp_calloc(region, 1, sizeof(Record)));
    std::snprintf(name, sizeof name, "rule-%llu-pattern", static_cast<unsigned long long>(i));
    r->name = brp_strdup(region, name);
    r->flags = i * 0x9E3779B97F4A7C15ull;
    std::memset(r->body, static_cast<int>(i), sizeof r->body);
    r->next = prev;
    prev = r;
  }
  brp_set_pointer_to_number(region, 0, prev);
}

struct Fixture {
  vesk_test::TempDir dir;
  std::string image = dir.file(".rules.raw");
  std::string raw = dir.file("region.bin");  // the region's bytes as they are, for cksum
  std::vector<unsigned char> plain;
  uint64_t image_bytes = 0;

  Fixture() {
    // Where the tool's build buffers lie.
    const vesk_test::Region a(REGION_SIZE, vesk_test::HEAP_PLACEMENT), b(REGION_SIZE, vesk_test::HEAP_PLACEMENT);
    build(a.get());
    build(b.get());
    plain.assign(a.base(), a.base() + REGION_SIZE);
    if (!vesk_test::write_file(raw, a.base(), REGION_SIZE)) std::abort();
    if (brp_dump_area(a.get(), b.get(), image.c_str(), VESK_SCRAMBLE_KEY) != 0) std::abort();
    image_bytes = fs::file_size(image);
  }
};

Fixture &fixture() {
  static Fixture f;
  return f;
}

void set_rate(benchmark::State &state, uint64_t bytes_per_iteration) {
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(bytes_per_iteration) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Crc32(benchmark::State &state) {
  const auto &data = fixture().plain;
  for (auto _ : state) benchmark::DoNotOptimize(vesk_crc32(data.data(), static_cast<int32_t>(data.size()), 0));
  set_rate(state, data.size());
}
BENCHMARK(BM_Crc32)->Unit(benchmark::kMillisecond)->UseRealTime();

// The 128-bit carry-less way, which processors without the 256-bit one use.
void BM_Crc32Carryless128(benchmark::State &state) {
  const auto &data = fixture().plain;
  for (auto _ : state) benchmark::DoNotOptimize(vesk_crc32_carryless(data.data(), data.size(), 0));
  set_rate(state, data.size());
}
BENCHMARK(BM_Crc32Carryless128)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Crc32Tables(benchmark::State &state) {
  const auto &data = fixture().plain;
  for (auto _ : state) benchmark::DoNotOptimize(vesk_crc32_tables(data.data(), data.size(), 0));
  set_rate(state, data.size());
}
BENCHMARK(BM_Crc32Tables)->Unit(benchmark::kMillisecond)->UseRealTime();

// Open, read, descramble, check and relocate, into a fresh heap block, then free it.
void BM_Restore(benchmark::State &state) {
  const Fixture &f = fixture();
  for (auto _ : state) {
    void *restored = brp_restore_dump(f.image.c_str(), VESK_SCRAMBLE_KEY);
    if (!restored) {
      state.SkipWithError("restore failed");
      break;
    }
    benchmark::DoNotOptimize(restored);
    std::free(restored);
  }
  state.counters["relocations"] = static_cast<double>((f.image_bytes - IMAGE_HEADER_SIZE - REGION_SIZE) / 16);
  set_rate(state, REGION_SIZE);
}
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond)->UseRealTime();

// GNU cksum over a file named `files` times in one run, so that its start-up weighs little;
// the rate counts every byte it read.
void run_cksum(benchmark::State &state, const std::string &path, uint64_t bytes) {
  if (access(CKSUM, X_OK) != 0) {
    state.SkipWithError("no cksum");
    return;
  }
  const int files = static_cast<int>(state.range(0));
  const std::vector<std::string> args(static_cast<std::size_t>(files), path);
  for (auto _ : state) {
    if (vesk_test::spawn_quietly({}, CKSUM, args) < 0) {
      state.SkipWithError("spawn failed");
      break;
    }
  }
  set_rate(state, bytes * static_cast<uint64_t>(files));
}

void BM_GnuCksumRegionBytes(benchmark::State &state) { run_cksum(state, fixture().raw, REGION_SIZE); }
BENCHMARK(BM_GnuCksumRegionBytes)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GnuCksumImageFile(benchmark::State &state) { run_cksum(state, fixture().image, fixture().image_bytes); }
BENCHMARK(BM_GnuCksumImageFile)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints each rate as a plain MB/s figure and, at the end, the CRC's time against cksum's
// over the region bytes and the restore's time against cksum's over the image file.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  RateReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      const auto rate = run.counters.find("MB/s");
      if (rate == run.counters.end() || run.error_occurred) continue;
      const std::string name = run.benchmark_name();
      std::printf("%-40s %10.0f MB/s\n", name.c_str(), rate->second.value);
      rates_[name] = rate->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double region_mb = static_cast<double>(REGION_SIZE) / 1e6;
    const double image_mb = static_cast<double>(fixture().image_bytes) / 1e6;
    const auto ms = [&](const char *name, double mb) {
      const auto it = rates_.find(name);
      return it == rates_.end() ? 0.0 : 1e3 * mb / it->second;
    };
    const double crc = ms("BM_Crc32/real_time", region_mb);
    const double restore = ms("BM_Restore/real_time", region_mb);
    const double cksum_raw = ms("BM_GnuCksumRegionBytes/16/real_time", region_mb);
    const double cksum_image = ms("BM_GnuCksumImageFile/16/real_time", image_mb);
    if (crc > 0 && cksum_raw > 0)
      std::printf("CRC over 16 MiB: %.2f ms, cksum over the same bytes: %.2f ms (%.2fx)\n", crc, cksum_raw,
                  crc / cksum_raw);
    if (restore > 0 && cksum_image > 0)
      std::printf("restore of the image: %.2f ms, cksum over the image file: %.2f ms (%.2fx)\n", restore, cksum_image,
                  restore / cksum_image);
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
