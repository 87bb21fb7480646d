// The mkbin command from end to end: the rules scanned once, the storage built twice in a
// child (sized_image.cpp), the temporary image restored and self-tested in this process,
// and only then published under its final name. The temporary image is held from the start,
// so any fatal exit before the rename removes it and the previous image stays in place.
#include "mk_binfile.h"

#include <string>

#include "brp_alloc.h"
#include "build_child.h"
#include "durable_file.h"
#include "fatal.h"
#include "image.h"
#include "publish.h"
#include "rules_vocabulary.h"
#include "sized_image.h"
#include "sizing_region.h"
#include "storage_files.h"
#include "temporary_outputs.h"
#include "test_restore_data.h"
#include "vesk_build_config.h"
#include "yaml_scan.h"

namespace {

constexpr const char *FINAL_IMAGE = VESK_STORAGE_IMAGE;

constexpr BuildChildMessages CHILD_MESSAGES = {"[0148] Fork error", "[0157] Child exited with code",
                                               "[0158] Child terminated abnormally, signal"};

constexpr SizedImageMessages STORAGE_MESSAGES = {
    {"[0149] Something wrong on initialization calculate size state", "[0152] Something wrong on initialization",
     "[0154] Something wrong on copy initialization"},
    "[0151] Something wrong on global data memory allocation",
    "[0156] Something wrong on bin creation",
};

// The root record's failure in each build: sizing region, buffer 1, buffer 2.
constexpr const char *ROOT_FAILED[] = {"[0150] Something wrong on global data allocation calculate size state",
                                       "[0153] Something wrong on global data allocation",
                                       "[0155] Something wrong on copy global data allocation"};

void fill_storage(void *region, int stage) {
  auto *global = static_cast<GlobalData *>(brp_calloc(region, 1, sizeof(GlobalData)));
  if (!global) vesk_fatal("%s", ROOT_FAILED[stage]);
  brp_make_pointers_table(region, 1);
  brp_set_pointer_to_number(region, 0, global);
  fill_params_list_full(RCE_PATTERNS_LIST, BLACK_URLS_LIST, PARAMS_PATTERN_LIST, RULES_FILE, EXCLUDE_FILES_LIST, region,
                        global);
}

}  // namespace

int mk_binfile() {
  const std::string raw = vesk_raw_name(FINAL_IMAGE);
  const char *raw_image = raw.c_str();
  // Whatever ends the command before the rename, the temporary image does not stay.
  vesk_hold_temporary_output(raw_image);
  // Scanned once, before the fork: the child's builds and this process's self-test
  // all replay the same tokens. A scanner error stays in the tokens until a reader of the
  // child reaches it, so the child reports it, as it always has.
  YamlHold rules(RULES_FILE);
  vesk_build_in_child(CHILD_MESSAGES, [&] {
    vesk_write_sized_image(raw_image, STORAGE_MESSAGES, [](void *region, int stage) { fill_storage(region, stage); });
  });

  // Restored into a block like the build's buffers (zero-filled, in huge pages where the
  // system offers them).
  void *restored =
      brp_restore_dump_ex(raw_image, VESK_SCRAMBLE_KEY, brp_sized_buffer_alloc, nullptr, brp_sized_buffer_free);
  if (!restored) vesk_fatal("[0159] Something wrong on restore test");
  test_restore_data(restored, restored);
  brp_sized_buffer_free(restored);

  // The image gets its final mode and reaches the disk before it takes the final name, so
  // the name never stands unreadable; a failed flush is reported like a failed rename, and
  // the old image stays.
  vesk_publish_output(raw_image, FINAL_IMAGE, "[0202]");
  vesk_fsync_parent_directory(FINAL_IMAGE);
  return 0;
}
