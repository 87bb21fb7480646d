// Loading a memory-map dump costs one header read and one mapping whatever the storage's
// size; loading the same storage from its image reads, checks and relocates every byte.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "brp_alloc.h"
#include "built_image.h"
#include "image.h"
#include "mmap_dump.h"
#include "temp_dir.h"
#include "unaligned.h"
#include "vesk_build_config.h"

namespace {

constexpr uint64_t SMALL_REGION = 100 * 1024;
constexpr uint64_t LARGE_REGION = 16 * 1024 * 1024;

struct VESK_PACKED Node {
  Node *next;
  char *text;
  char body[16];
};

const vesk_test::TempDir &work_dir() {
  static const vesk_test::TempDir dir;
  return dir;
}

// A region filled with a chain of small records, each pointing at the next and at a
// shared text, much like a storage of many small tables: one stored address every few
// dozen bytes.
void fill(void *region, uint64_t size) {
  char *text = brp_strdup(region, "shared text of every node");
  Node *head = nullptr;
  const uint64_t keep_free = 4096;
  while (brp_summary_allocation_size(region) + sizeof(Node) + BRP_CHUNK_HEADER_SIZE + keep_free < size) {
    auto *node = static_cast<Node *>(brp_calloc(region, 1, sizeof(Node)));
    if (!node) break;
    node->next = head;
    node->text = text;
    std::memset(node->body, 'n', sizeof node->body);
    head = node;
  }
  brp_make_pointers_table(region, 1);
  brp_set_pointer_to_number(region, 0, head);
}

// The image of a region of size bytes, built where the tool's build buffers lie.
std::string make_image(const char *name, uint64_t size) {
  std::string path = work_dir().file(name);
  const auto build = [size](void *region) { fill(region, size); };
  if (!vesk_test::write_built_image(path, size, build, vesk_test::HEAP_PLACEMENT)) std::abort();
  return path;
}

std::string make_dump(const std::string &image) {
  std::string dump = image + "dump";
  if (brp_create_mmap_dump(image.c_str(), dump.c_str()) != 0) std::abort();
  return dump;
}

std::string small_dump, large_dump, large_image;

void BM_RestoreMmapDump(benchmark::State &state, const std::string *dump) {
  for (auto _ : state) {
    storage_free_cb release = nullptr;
    void *storage = brp_restore_mmap_dump(dump->c_str(), &release);
    if (!storage) {
      state.SkipWithError("dump does not map at its address");
      break;
    }
    // Touch the root record, as any user of the storage would first.
    benchmark::DoNotOptimize(brp_get_pointer_with_number(storage, 0));
    release(storage);
  }
}

void BM_RestoreImage(benchmark::State &state, const std::string *image) {
  for (auto _ : state) {
    void *storage = brp_restore_dump(image->c_str(), VESK_SCRAMBLE_KEY);
    if (!storage) {
      state.SkipWithError("image does not restore");
      break;
    }
    benchmark::DoNotOptimize(brp_get_pointer_with_number(storage, 0));
    std::free(storage);
  }
}

}  // namespace

int main(int argc, char **argv) {
  small_dump = make_dump(make_image("small.rules", SMALL_REGION));
  large_image = make_image("large.rules", LARGE_REGION);
  large_dump = make_dump(large_image);

  benchmark::RegisterBenchmark("RestoreMmapDump/100KiB", BM_RestoreMmapDump, &small_dump);
  benchmark::RegisterBenchmark("RestoreMmapDump/16MiB", BM_RestoreMmapDump, &large_dump);
  benchmark::RegisterBenchmark("RestoreImage/16MiB", BM_RestoreImage, &large_image)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
