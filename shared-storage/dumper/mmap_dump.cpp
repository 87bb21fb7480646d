// Making and loading memory-map dumps. A dump is made in an anonymous mapping, filled by an
// ordinary image restore, and written to its file only once that restore succeeded. A load
// maps the file privately at the address the dump records and checks the header, the file's
// length and the region header before it hands anything out; a dump whose address is taken
// in this process is refused, never placed elsewhere, since every stored address assumes
// it.
#include "mmap_dump.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>

#include "brp_alloc.h"
#include "vesk_build_config.h"

namespace {

constexpr uint32_t DUMP_MAGIC = 28;
constexpr uint64_t DUMP_HEADER_SIZE = sizeof(MmapDump);
static_assert(DUMP_HEADER_SIZE == 32);

// Images never hold 2^31 bytes or more (their lengths are signed 32-bit numbers), so a
// larger length can only come from a damaged image header; refusing it here keeps such
// a header from making the dump code size, map and zero a file of that length.
constexpr uint64_t MAX_DATA_SIZE = (uint64_t{1} << 31) - 1;

// Closes the descriptor on every path out; the mapping outlives it.
struct FileDescriptor {
  int fd = -1;
  explicit FileDescriptor(int f) : fd(f) {}
  ~FileDescriptor() {
    if (fd >= 0) close(fd);
  }
  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor &operator=(const FileDescriptor &) = delete;
};

// Reads exactly length bytes unless the file ends first; the count actually read.
size_t read_fully(int fd, void *buffer, size_t length) {
  auto *p = static_cast<unsigned char *>(buffer);
  size_t done = 0;
  while (done < length) {
    ssize_t n = read(fd, p + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// Writes the whole dump to path with plain writes and cuts off whatever an older file held
// beyond it. Every failure (a full disk, a file-size limit, an I/O error) is reported with
// the call's name, and the file, which is the caller's temporary name, is removed, so that
// nothing partial stays under it.
bool write_dump_file(const char *path, const unsigned char *bytes, uint64_t total) {
  FileDescriptor file(open(path, O_CREAT | O_RDWR | O_CLOEXEC, 0644));
  if (file.fd < 0) {
    std::perror("open(dumpfile, O_CREAT | O_RDWR, 0644)");
    return false;
  }
  const char *failed = nullptr;
  for (uint64_t done = 0; done < total && !failed;) {
    const ssize_t n = write(file.fd, bytes + done, static_cast<size_t>(total - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      failed = "write()";
    } else {
      done += static_cast<uint64_t>(n);
    }
  }
  if (!failed && ftruncate(file.fd, static_cast<off_t>(total)) != 0) failed = "ftruncate()";
  if (!failed && close(std::exchange(file.fd, -1)) != 0) failed = "close()";
  if (!failed) return true;
  std::perror(failed);
  unlink(path);
  return false;
}

}  // namespace

void *mmapdumpfile_calloc(uint64_t length, void * /*context*/) {
  // The dump is made in memory at the address it records, and written to its file only
  // once the whole restore into it succeeded (brp_create_mmap_dump): a file mapping written
  // through would meet a full disk as a SIGBUS in the middle of the restore. The mapping is
  // anonymous, so it comes zeroed, and a damaged image header that announces far more data
  // than its file holds costs only the pages the restore touches.
  if (length > MAX_DATA_SIZE) {
    errno = ENOMEM;
    std::perror("mmap()");
    return nullptr;
  }
  const uint64_t total = length + DUMP_HEADER_SIZE;
  void *mapping = mmap(nullptr, static_cast<size_t>(total), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    std::perror("mmap()");
    return nullptr;
  }
  // Huge pages where the system offers them: the restore fills every page, and a fault per
  // 2 MiB instead of per 4 KiB is most of what making a large dump costs beyond copying the
  // image. Pages still come into being only as the restore touches them.
  madvise(mapping, static_cast<size_t>(total), MADV_HUGEPAGE);

  auto *base = static_cast<unsigned char *>(mapping);
  // The unused word after the magic stays zero.
  vesk::store_at<uint32_t>(base, offsetof(MmapDump, magic), DUMP_MAGIC);
  vesk::store_at<uint64_t>(base, offsetof(MmapDump, mmap_ptr), reinterpret_cast<uint64_t>(mapping));
  vesk::store_at<uint64_t>(base, offsetof(MmapDump, header_size), DUMP_HEADER_SIZE);
  vesk::store_at<uint64_t>(base, offsetof(MmapDump, data_size), length);
  return base + DUMP_HEADER_SIZE;
}

void mmapdumpfile_free(void *data) {
  if (!data) return;
  auto *base = static_cast<unsigned char *>(data) - DUMP_HEADER_SIZE;
  uint64_t header_size = vesk::load_at<uint64_t>(base, offsetof(MmapDump, header_size));
  uint64_t data_size = vesk::load_at<uint64_t>(base, offsetof(MmapDump, data_size));
  if (munmap(base, static_cast<size_t>(header_size + data_size)) != 0) std::perror("munmap()");
}

int32_t brp_create_mmap_dump(const char *image_path, const char *dump_path) {
  // The restore reads, checks and relocates straight into the block it is given, at the
  // address the dump records.
  void *data = brp_restore_dump_ex(image_path, VESK_SCRAMBLE_KEY, mmapdumpfile_calloc, nullptr, mmapdumpfile_free);
  if (!data) return -1;
  auto *base = static_cast<unsigned char *>(data) - DUMP_HEADER_SIZE;
  const uint64_t total = DUMP_HEADER_SIZE + vesk::load_at<uint64_t>(base, offsetof(MmapDump, data_size));
  const bool written = write_dump_file(dump_path, base, total);
  mmapdumpfile_free(data);
  return written ? 0 : -1;
}

namespace {

// Maps the dump at path privately (the file never changes), read-only or writable; the
// reason of a refusal goes to why when it is given.
void *restore_mmap_dump(const char *dump_path, storage_free_cb *release, bool writable, LoadFailure *why) {
  if (why) *why = LoadFailure::none;
  FileDescriptor file(open(dump_path, O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return brp_refuse_load(why, LoadFailure::open);

  MmapDump header;
  if (read_fully(file.fd, &header, sizeof header) < sizeof header) return brp_refuse_load(why, LoadFailure::header);
  const uint32_t magic = header.magic;
  const uint64_t mmap_ptr = header.mmap_ptr;
  const uint64_t header_size = header.header_size;
  const uint64_t data_size = header.data_size;
  if (magic != DUMP_MAGIC) return brp_refuse_load(why, LoadFailure::magic);
  if (mmap_ptr == 0) return brp_refuse_load(why, LoadFailure::no_address);
  // The data is used at a fixed 32 bytes behind the mapping's start, and nothing of it is
  // read before it is touched: a header of another size, or a file shorter than its header
  // says, would fault on first use instead of failing here.
  if (header_size != DUMP_HEADER_SIZE || data_size > MAX_DATA_SIZE)
    return brp_refuse_load(why, LoadFailure::header_size);
  const uint64_t total = header_size + data_size;
  struct stat st;
  if (fstat(file.fd, &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) < total)
    return brp_refuse_load(why, LoadFailure::file_length);

  // The recorded address is only a hint; a clash is detected below.
  void *mapping = mmap(reinterpret_cast<void *>(mmap_ptr), static_cast<size_t>(total),
                       writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_PRIVATE, file.fd, 0);
  if (mapping == MAP_FAILED) {
    std::perror("mmap()");
    return brp_refuse_load(why, LoadFailure::mapping);
  }
  // Every stored address assumes the recorded one, so anywhere else the storage is
  // unusable. Nothing checks a dump's content, but its region header is checked before any
  // use: a dump whose data size was changed, or whose recorded address was moved to
  // another free one, maps, and its root would then lie outside the mapping.
  unsigned char *data = static_cast<unsigned char *>(mapping) + DUMP_HEADER_SIZE;
  if (reinterpret_cast<uint64_t>(mapping) != mmap_ptr || !brp_region_fits(data, data_size)) {
    const bool elsewhere = reinterpret_cast<uint64_t>(mapping) != mmap_ptr;
    if (munmap(mapping, static_cast<size_t>(total)) != 0) std::perror("munmap()");
    return brp_refuse_load(why, elsewhere ? LoadFailure::address_in_use : LoadFailure::region);
  }
  if (release) *release = mmapdumpfile_free;
  return data;
}

}  // namespace

void *brp_restore_mmap_dump(const char *dump_path, storage_free_cb *release) {
  return restore_mmap_dump(dump_path, release, false, nullptr);
}

void *brp_restore_mmap_dump_writable(const char *dump_path, storage_free_cb *release) {
  return restore_mmap_dump(dump_path, release, true, nullptr);
}

void *brp_restore_mmap_dump_with_reason(const char *dump_path, storage_free_cb *release, LoadFailure *why) {
  return restore_mmap_dump(dump_path, release, false, why);
}

int brp_mmap_dump_set_writable(void *data, bool writable) {
  if (data == nullptr) return -1;
  auto *base = static_cast<unsigned char *>(data) - DUMP_HEADER_SIZE;
  const uint64_t total = vesk::load_at<uint64_t>(base, offsetof(MmapDump, header_size)) +
                         vesk::load_at<uint64_t>(base, offsetof(MmapDump, data_size));
  return mprotect(base, static_cast<size_t>(total), writable ? PROT_READ | PROT_WRITE : PROT_READ);
}
