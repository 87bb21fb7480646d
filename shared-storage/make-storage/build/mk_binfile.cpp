#include "mk_binfile.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brp_alloc.h"
#include "durable_file.h"
#include "fatal.h"
#include "image.h"
#include "temporary_outputs.h"
#include "rules_vocabulary.h"
#include "test_restore_data.h"
#include "vesk_build_config.h"

namespace {

// Part of the program's data, so every child starts from a fresh zeroed copy.
unsigned char sizing_region[SIZING_REGION_SIZE];

constexpr const char *RAW_IMAGE = ".rules.raw";
constexpr const char *FINAL_IMAGE = ".rules";

struct BuildMessages {
  const char *init_failed;
  const char *root_failed;
};

void build_into(void *region, uint64_t size, const BuildMessages &messages) {
  if (brp_malloc_init2(region, size) != 0) vesk_fatal("%s", messages.init_failed);
  auto *global = static_cast<GlobalData *>(brp_calloc(region, 1, sizeof(GlobalData)));
  if (!global) vesk_fatal("%s", messages.root_failed);
  brp_make_pointers_table(region, 1);
  brp_set_pointer_to_number(region, 0, global);
  fill_params_list_full(RCE_PATTERNS_LIST, BLACK_URLS_LIST, PARAMS_PATTERN_LIST, RULES_FILE, EXCLUDE_FILES_LIST,
                        region, global);
}

[[noreturn]] void run_child() {
  build_into(sizing_region, SIZING_REGION_SIZE,
             {"[0149] Something wrong on initialization calculate size state",
              "[0150] Something wrong on global data allocation calculate size state"});
  uint64_t needed = brp_summary_allocation_size(sizing_region);
  // The region sizes of the two builds are signed 32-bit numbers, like the image's CRC length.
  int32_t buffer_size = static_cast<int32_t>(static_cast<uint32_t>(needed + needed / 10));
  auto *buffer1 = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(buffer_size)));
  auto *buffer2 = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(buffer_size)));
  if (buffer_size <= 0 || !buffer1 || !buffer2) vesk_fatal("[0151] Something wrong on global data memory allocation");
  std::memset(buffer1, 0, static_cast<size_t>(buffer_size));
  std::memset(buffer2, 0, static_cast<size_t>(buffer_size));
  build_into(buffer1, static_cast<uint64_t>(buffer_size),
             {"[0152] Something wrong on initialization", "[0153] Something wrong on global data allocation"});
  build_into(buffer2, static_cast<uint64_t>(buffer_size),
             {"[0154] Something wrong on copy initialization", "[0155] Something wrong on copy global data allocation"});
  // A failed write (a full disk, a file-size limit) is reported here, and the fatal exit
  // removes the partial image.
  if (brp_dump_area(buffer1, buffer2, RAW_IMAGE, VESK_SCRAMBLE_KEY) != 0)
    vesk_fatal("[0156] Something wrong on bin creation");
  std::free(buffer1);
  std::free(buffer2);
  std::fflush(nullptr);
  std::exit(0);
}

}  // namespace

int mk_binfile() {
  // Whatever ends the command before the rename, the temporary image does not stay.
  vesk_hold_temporary_output(RAW_IMAGE);
  // Anything still buffered would otherwise be written by both processes.
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) vesk_fatal("[0148] Fork error");
  if (child == 0) run_child();

  int status = 0;
  if (waitpid(child, &status, 0) < 0) {
    // Without the child's status the build cannot be trusted: report it as a failed child.
    vesk_fatal_stdout("[0157] Child exited with code %d", 255);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    vesk_fatal_stdout("[0157] Child exited with code %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) vesk_fatal_stdout("[0158] Child terminated abnormally, signal %d", WTERMSIG(status));

  void *restored = brp_restore_dump(RAW_IMAGE, VESK_SCRAMBLE_KEY);
  if (!restored) vesk_fatal("[0159] Something wrong on restore test");
  test_restore_data(restored, restored);
  std::free(restored);

  // The image gets its final mode and reaches the disk before it takes the final name, so
  // the name never stands unreadable; a failed flush is reported like a failed rename, and
  // the old image stays.
  chmod(RAW_IMAGE, 0644);
  if (vesk_durable_rename(RAW_IMAGE, FINAL_IMAGE) != 0) {
    int err = errno;
    vesk_fatal("[0202] Can't rename %s to %s (Errno:%d, %s)", RAW_IMAGE, FINAL_IMAGE, err, std::strerror(err));
  }
  vesk_release_temporary_output(RAW_IMAGE);
  return 0;
}
