// The dump commands: `mkdump` makes a memory-map dump from an image, `qtest` and `test`
// check that a dump maps at its recorded address, `test` also against the sources.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "commands.h"
#include "durable_file.h"
#include "image.h"
#include "mmap_dump.h"
#include "test_restore_data.h"

namespace {

// The temporary name is the dump name + ".tmp" and must fit a 4096-byte path buffer.
constexpr std::size_t TMP_NAME_BUFFER = 4096;
constexpr std::string_view TMP_SUFFIX = ".tmp";
constexpr std::size_t MAX_DUMP_NAME = TMP_NAME_BUFFER - TMP_SUFFIX.size() - 1;
static_assert(MAX_DUMP_NAME == 4091);

// Progress lines stay open until "done", "fail" or "success"; flushing keeps them ahead of
// any perror line that the step in between writes to standard error.
void begin_line(const char *format, const char *a, const char *b) {
  std::printf(format, a, b);
  std::fflush(stdout);
}

void end_line(const char *word) {
  std::printf("%s\n", word);
  std::fflush(stdout);
}

}  // namespace

int mk_mmap_dumpfile(const char *image_path, const char *dump_path) {
  std::string tmp_path = std::string(dump_path) + std::string(TMP_SUFFIX);
  begin_line("Create %s [%s] file... ", dump_path, tmp_path.c_str());
  if (std::strlen(dump_path) > MAX_DUMP_NAME) {
    end_line("fail");
    return 1;
  }
  // Built under the temporary name so that an existing dump of the final name is replaced
  // only by a complete one. A failed build leaves no temporary file.
  if (brp_create_mmap_dump(image_path, tmp_path.c_str()) < 0) {
    end_line("fail");
    return 1;
  }
  // On disk before it takes the final name, so that a crash never leaves a partial dump
  // there; a dump that cannot be flushed or renamed is not left behind either.
  if (vesk_fsync_path(tmp_path.c_str()) != 0) {
    std::perror("fsync()");
    unlink(tmp_path.c_str());
    return 1;
  }
  if (std::rename(tmp_path.c_str(), dump_path) != 0) {
    std::perror("rename(tmpfile, dumpfile)");
    unlink(tmp_path.c_str());
    return 1;
  }
  vesk_fsync_parent_directory(dump_path);
  end_line("done");
  return 0;
}

int test_mmap_dumpfile(const char *dump_path, int quick) {
  begin_line("%s test mmap %s file... ", quick ? "quick" : "integrity", dump_path);
  storage_free_cb release = nullptr;
  // The self-test records its lookups in the maps it checks and brings every pattern it
  // runs to this process's form, so it gets a writable copy; qtest only maps the dump.
  void *storage =
      quick ? brp_restore_mmap_dump(dump_path, &release) : brp_restore_mmap_dump_writable(dump_path, &release);
  if (!storage) {
    end_line("fail");
    return 1;
  }
  // A mapped dump is not a region to build in, so the self-test gets none; a failed check
  // ends the process with its own message.
  if (!quick) test_restore_data(storage, nullptr);
  end_line("success");
  release(storage);
  return 0;
}
