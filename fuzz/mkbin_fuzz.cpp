// A whole `mkbin` in-process over arbitrary sources: the sizing build, the two buffer
// builds, the image writer, the restore and the restore self-test, exactly as the tool's
// child and parent run them, with fatal exits turned into unwinds (fuzz builds only).
//
// Input: the text of "rules.yaml", optionally followed by list files, each introduced by a
// line "#@vesk-file NAME" (a YAML comment, so a mutated marker is still a rules file).
// NAME is one of the list files the builder reads; other names are ignored.
//
// Besides the sanitizers, the target checks what the pipeline relies on: a build that fits
// the sizing region also fits the buffers measured from it; two builds of the same sources
// differ only where they store addresses of their own buffers, and so does the measuring
// build, given the buffers' size, from a build made in a buffer (the tool writes its image
// from that one and a second buffer); an image just written restores. A self-test that
// refuses the sources is not a finding: some sources that the readers accept are refused
// by design.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "brp_alloc.h"
#include "fatal.h"
#include "fp_rules.h"
#include "fuzz_support.h"
#include "global_data.h"
#include "image.h"
#include "mk_binfile.h"
#include "sizing_region.h"
#include "susp_list.h"
#include "test_region.h"
#include "test_restore_data.h"
#include "vesk_build_config.h"
#include "yaml_scan.h"

namespace {

// The tool's sizing region capped far below its size, so that each input runs quickly and
// large sources reach the readers' out-of-room paths; each input gets a fresh one.
constexpr uint64_t SIZING_CAP = 2 << 20;

// Executions, and those that got as far as writing an image: printed when the fuzzer ends,
// so that a run shows how many inputs exercised the whole pipeline.
uint64_t g_executions = 0;
uint64_t g_reached_writer = 0;

constexpr std::string_view FILE_MARK = "#@vesk-file ";

bool known_list_name(std::string_view name) {
  for (std::string_view fixed : {"rce_patterns_list", "black_urls_list", "params_pattern_list", "exclude_files_list"})
    if (name == fixed) return true;
  constexpr std::string_view susp = "suspicious_files_list.";
  if (name.substr(0, susp.size()) != susp || name.size() == susp.size() || name.size() > susp.size() + 40) return false;
  for (char c : name.substr(susp.size()))
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
  return true;
}

// Writes rules.yaml and the named list files into the working directory, after removing
// what the previous input left there.
void write_sources(std::string_view input) {
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator(".", ec)) std::filesystem::remove(entry.path(), ec);
  std::string_view rules = input;
  std::size_t mark = input.substr(0, FILE_MARK.size()) == FILE_MARK ? 0 : input.find("\n" + std::string(FILE_MARK));
  if (mark != std::string_view::npos) rules = input.substr(0, mark);
  vesk_test::write_file("rules.yaml", rules.data(), rules.size());
  while (mark != std::string_view::npos) {
    std::size_t name_at = input.find(FILE_MARK, mark) + FILE_MARK.size();
    std::size_t name_end = input.find('\n', name_at);
    if (name_end == std::string_view::npos) return;
    std::string_view name = input.substr(name_at, name_end - name_at);
    const std::size_t next = input.find("\n" + std::string(FILE_MARK), name_end);
    // The line feed before the next mark ends the file; it may be the one that ends the name.
    const std::size_t begin = name_end + 1;
    const std::size_t end = next == std::string_view::npos ? input.size() : std::max(next, begin);
    const std::string_view content = input.substr(begin, end - begin);
    if (known_list_name(name)) vesk_test::write_file(std::string(name), content.data(), content.size());
    mark = next;
  }
}

void build_into(void *region, uint64_t size) {
  if (brp_malloc_init2(region, size) != 0) vesk_fatal("region does not initialise");
  auto *global = static_cast<GlobalData *>(brp_calloc(region, 1, sizeof(GlobalData)));
  if (!global) vesk_fatal("no room for the root record");
  brp_make_pointers_table(region, 1);
  brp_set_pointer_to_number(region, 0, global);
  fill_params_list_full("rce_patterns_list", "black_urls_list", "params_pattern_list", "rules.yaml",
                        "exclude_files_list", region, global);
}

// Every byte where the builds differ lies in an 8-byte window that each build reads as an
// address of its own buffer, at the same offset.
VESK_FUZZ_HARNESS void expect_differences_are_addresses(const unsigned char *a, const unsigned char *b,
                                                        std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (a[i] == b[i]) continue;
    bool explained = false;
    for (std::size_t back = 0; back < 8 && back <= i && !explained; ++back) {
      const std::size_t w = i - back;
      if (w + 8 > size) continue;
      uint64_t va, vb;
      std::memcpy(&va, a + w, 8);
      std::memcpy(&vb, b + w, 8);
      const uint64_t base_a = reinterpret_cast<uint64_t>(a), base_b = reinterpret_cast<uint64_t>(b);
      explained =
          va >= base_a && va < base_a + size && vb >= base_b && vb < base_b + size && va - base_a == vb - base_b;
    }
    if (!explained) {
      std::fprintf(stderr, "builds differ at offset %zu of %zu:", i, size);
      for (std::size_t j = i >= 16 ? i - 16 : 0; j < i + 16 && j < size; ++j)
        std::fprintf(stderr, " %02x/%02x", a[j], b[j]);
      std::fprintf(stderr, "\n");
      vesk_fuzz::finding("two builds of the same sources differ beyond their own addresses");
    }
  }
}

using Buffer = vesk_test::HeapBlock<unsigned char>;

// Both the child's and the parent's process-wide lists start empty: each is a fresh copy
// of a process that has not built anything.
void fresh_process_state() {
  free_susp_list();
  vesk_fp_source_reset();
}

struct SizingRegion {
  void *region = brp_sizing_region_open();
  ~SizingRegion() { brp_sizing_region_close(); }
};

void run_pipeline() {
  fresh_process_state();
  ++g_executions;
  // One scan of the rules file for the builds and the self-test, as the tool holds it
  // before its fork.
  YamlHold rules("rules.yaml");
  SizingRegion sizing;
  if (!sizing.region) vesk_fuzz::finding("no sizing region");
  if (!vesk_fuzz::survives([&] { build_into(sizing.region, brp_get_region_size(sizing.region)); })) return;
  const int32_t size = brp_sized_buffer_size(brp_summary_allocation_size(sizing.region));
  if (size <= 0) return;
  Buffer b1(static_cast<unsigned char *>(std::calloc(static_cast<std::size_t>(size), 1)));
  Buffer b2(static_cast<unsigned char *>(std::calloc(static_cast<std::size_t>(size), 1)));
  if (!b1 || !b2) return;
  vesk_fuzz::must_survive("sources that fit the sizing region did not fit the buffers measured from it", [&] {
    build_into(b1.get(), static_cast<uint64_t>(size));
    build_into(b2.get(), static_cast<uint64_t>(size));
  });
  expect_differences_are_addresses(b1.get(), b2.get(), static_cast<std::size_t>(size));
  auto *measured = static_cast<unsigned char *>(brp_sizing_region_as_buffer(size));
  if (measured) expect_differences_are_addresses(measured, b2.get(), static_cast<std::size_t>(size));
  ++g_reached_writer;
  if (brp_dump_area(measured ? measured : b1.get(), b2.get(), ".rules.raw", VESK_SCRAMBLE_KEY) != 0)
    vesk_fuzz::finding("the image could not be written");
  b1.reset();
  b2.reset();

  fresh_process_state();
  Buffer restored(static_cast<unsigned char *>(brp_restore_dump(".rules.raw", VESK_SCRAMBLE_KEY)));
  if (!restored) vesk_fuzz::finding("an image just written does not restore");
  // Refusing the sources here is allowed: some that the readers accept fail the checks by
  // design. It comes last, so a replay that ends here has run everything else.
  vesk_fuzz::survives([&] { test_restore_data(restored.get(), restored.get()); });
  fresh_process_state();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  static vesk_test::TempDir dir;
  if (chdir(dir.path.c_str()) != 0) std::abort();
  vesk_fuzz::fatal_exits_unwind();
  brp_sizing_cap_for_tests(SIZING_CAP);
  std::atexit([] {
    std::fprintf(stderr, "stat::executions_reaching_the_writer: %llu of %llu\n",
                 static_cast<unsigned long long>(g_reached_writer), static_cast<unsigned long long>(g_executions));
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  write_sources(std::string_view(reinterpret_cast<const char *>(data), size));
  run_pipeline();
  return 0;
}
