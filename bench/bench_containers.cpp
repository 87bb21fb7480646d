// Map set/get of 10^5 keys in both families, and find / partial find in a set of 10^5
// entries. Rates are reported as items_per_second (one item = one operation).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brp_alloc.h"
#include "rev_ordered_set.h"
#include "str_map.h"

namespace {

constexpr int KEYS = 100000;
constexpr uint64_t REGION_SIZE = 64ull << 20;

const std::vector<std::string> &keys() {
  static const std::vector<std::string> k = [] {
    std::vector<std::string> v;
    v.reserve(KEYS);
    // Only the first 16 bytes enter the hash, so keys must differ early (as function names
    // do) or they all share one chain.
    for (int i = 0; i < KEYS; ++i) v.push_back("fn_" + std::to_string(i * 2654435761u) + "_name");
    return v;
  }();
  return k;
}

// File-name-like entries with varied endings, so the set is not one long run of equal tails.
const std::vector<std::string> &file_names() {
  static const std::vector<std::string> k = [] {
    const char *ext[] = {".php", ".inc", ".phtml", ".html", ".js"};
    std::vector<std::string> v;
    v.reserve(KEYS);
    for (int i = 0; i < KEYS; ++i) v.push_back("file" + std::to_string(i * 7919u) + ext[i % 5]);
    return v;
  }();
  return k;
}

struct RegionBlock {
  std::vector<unsigned char> block = std::vector<unsigned char>(REGION_SIZE);
  RegionBlock() { brp_malloc_init2(block.data(), REGION_SIZE); }
  void *region() { return block.data(); }
};

void BM_HeapMapSet(benchmark::State &state) {
  for (auto _ : state) {
    MapRecord m{};
    int32_t v = 1;
    for (const auto &k : keys()) benchmark::DoNotOptimize(map_set_(&m, k.c_str(), &v, sizeof v));
    state.PauseTiming();
    map_deinit_(&m);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * KEYS);
}

void BM_HeapMapGet(benchmark::State &state) {
  MapRecord m{};
  int32_t v = 1;
  for (const auto &k : keys()) map_set_(&m, k.c_str(), &v, sizeof v);
  for (auto _ : state) {
    for (const auto &k : keys()) benchmark::DoNotOptimize(map_get_(&m, k.c_str()));
  }
  state.SetItemsProcessed(state.iterations() * KEYS);
  map_deinit_(&m);
}

void BM_RegionMapSet(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();  // a fresh region per round, made and dropped outside the measurement
    auto r = std::make_unique<RegionBlock>();
    MapRecord m{};
    int32_t v = 1;
    state.ResumeTiming();
    for (const auto &k : keys()) benchmark::DoNotOptimize(brp_map_set_(r->region(), &m, k.c_str(), &v, sizeof v));
    state.PauseTiming();
    r.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * KEYS);
}

void BM_RegionMapGet(benchmark::State &state) {
  RegionBlock r;
  MapRecord m{};
  int32_t v = 1;
  for (const auto &k : keys()) brp_map_set_(r.region(), &m, k.c_str(), &v, sizeof v);
  for (auto _ : state) {
    for (const auto &k : keys()) benchmark::DoNotOptimize(brp_map_get_(r.region(), &m, k.c_str()));
  }
  state.SetItemsProcessed(state.iterations() * KEYS);
}

// Inserting in the set's own order appends every entry, so building the set stays linear.
RevOrderedSet make_set() {
  std::vector<std::string> sorted = file_names();  // ASCII only: plain reversed order matches
  std::sort(sorted.begin(), sorted.end(), [](const std::string &a, const std::string &b) {
    return std::lexicographical_compare(a.rbegin(), a.rend(), b.rbegin(), b.rend());
  });
  RevOrderedSet s{};
  vesk_initialize_rev_ordered_set(&s, KEYS, nullptr);
  for (const auto &k : sorted) vesk_rev_ordered_set_insert(&s, k.data(), static_cast<uint32_t>(k.size()));
  return s;
}

void BM_SetFind(benchmark::State &state) {
  RevOrderedSet s = make_set();
  for (auto _ : state) {
    for (const auto &k : file_names())
      benchmark::DoNotOptimize(vesk_rev_ordered_find(&s, k.data(), static_cast<uint32_t>(k.size())));
  }
  state.SetItemsProcessed(state.iterations() * KEYS);
  vesk_deallocated_rev_ordered_set(&s);
}

void BM_SetFindPartial(benchmark::State &state) {
  RevOrderedSet s = make_set();
  std::vector<std::string> paths;
  paths.reserve(KEYS);
  for (const auto &k : file_names()) paths.push_back("/var/www/html/" + k);
  for (auto _ : state) {
    for (const auto &p : paths)
      benchmark::DoNotOptimize(vesk_rev_ordered_find_partial(&s, p.data(), static_cast<uint32_t>(p.size())));
  }
  state.SetItemsProcessed(state.iterations() * KEYS);
  vesk_deallocated_rev_ordered_set(&s);
}

}  // namespace

BENCHMARK(BM_HeapMapSet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeapMapGet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegionMapSet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegionMapGet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetFind)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetFindPartial)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
