// The list-file readers over one arbitrary file: black URLs, parameter flags, RCE patterns
// (each compiled), the staging list and the reverse-ordered set it builds, in a region and
// on the heap; then the restored-storage checks of the same file against what was built.
// The black URL and file-name checks must accept every file their readers accepted (but
// for the probe suffix they add themselves); the other checks refuse some sources by
// design, so they only run for coverage.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "brp_alloc.h"
#include "fatal.h"
#include "fuzz_support.h"
#include "list_checks.h"
#include "list_files.h"
#include "rev_ordered_set.h"
#include "str_map.h"
#include "susp_list.h"
#include "test_region.h"

namespace {

// Small enough that long inputs also run the readers out of room.
constexpr uint64_t REGION_SIZE = 1 << 20;

constexpr const char *INTERCEPTED[][2] = {
    {"system", "Es0"}, {"exec", "Es0"}, {"eval", "Es0"}, {"include", "Is0"}, {"fopen", "Fs0"}};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vesk_fuzz::fatal_exits_unwind();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static vesk_test::TempDir dir;
  static const std::string path = dir.file("list");
  if (!vesk_test::write_file(path, data, size)) return 0;
  const bool has_probe_suffix =
      std::string_view(reinterpret_cast<const char *>(data), size).find("1______1") != std::string_view::npos;

  // At an odd address, as every region of the tests: the stored records are unaligned.
  static const vesk_test::Region block(REGION_SIZE, vesk_test::ODD_PLACEMENT, false);
  void *const region = block.get();
  std::memset(region, 0, sizeof(BrpRegion));
  if (brp_malloc_init2(region, REGION_SIZE) != 0) return 0;
  MapRecord transformators{};
  for (const auto &entry : INTERCEPTED)
    if (brp_map_set_(region, &transformators, entry[0], entry[1], 4) != 0) return 0;

  MapRecord black_urls{};
  RcePattern *rce = nullptr;
  RevOrderedSet files{};
  const bool built = vesk_fuzz::survives([&] {
    read_file_params_from_map(path.c_str(), &transformators, region);
    read_file_from_map(path.c_str(), &black_urls, region);
    rce = read_file_from_storage(path.c_str(), region);
    read_rev_ordered_set_from_file(path.c_str(), &files, region);
  });
  free_susp_list();

  // The same file twice through the staging list, into a heap set: the second reading
  // must change nothing.
  add_susp_file_to_list(path.c_str());
  add_susp_file_to_list(path.c_str());
  RevOrderedSet heap_files{};
  read_rev_ordered_set_from_list(&heap_files, nullptr);
  free_susp_list();
  if (built && heap_files.count != files.count) vesk_fuzz::finding("reading a list twice changed the set");

  if (built && !has_probe_suffix) {
    vesk_fuzz::must_survive("the black URL check refused what its reader stored",
                            [&] { check_file(path.c_str(), &black_urls); });
    vesk_fuzz::must_survive("the file-name check refused what its reader stored",
                            [&] { check_file_rev_ordered_set(path.c_str(), &files); });
    const char *const twice[] = {path.c_str(), path.c_str()};
    vesk_fuzz::must_survive("the merged file-name check refused what its reader stored",
                            [&] { check_files_rev_ordered_set(twice, &heap_files); });
  }
  // These two refuse some sources by design (functions that are not intercepted, lines
  // without two bars); a fatal exit ends the replay of an input here, which is why they
  // come last.
  if (built) {
    vesk_fuzz::survives([&] { check_file_param(path.c_str(), &transformators); });
    vesk_fuzz::survives([&] { check_file_rce(path.c_str(), rce); });
  }
  free_susp_list();
  vesk_deallocated_rev_ordered_set(&heap_files);
  return 0;
}
