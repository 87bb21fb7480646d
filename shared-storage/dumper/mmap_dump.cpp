#include "mmap_dump.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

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

}  // namespace

void *mmapdumpfile_calloc(uint64_t length, void *dump_path) {
  const char *path = static_cast<const char *>(dump_path);
  // Not truncated: the length is set below, and the data area is zeroed through the mapping.
  FileDescriptor file(open(path, O_CREAT | O_RDWR, 0644));
  if (file.fd < 0) {
    std::perror("open(dumpfile, O_CREAT | O_RDWR, 0644)");
    return nullptr;
  }
  if (length > MAX_DATA_SIZE) {
    errno = EFBIG;
    std::perror("ftruncate()");
    return nullptr;
  }
  const uint64_t total = length + DUMP_HEADER_SIZE;
  // A reused temporary file may still hold an older dump, and the restore expects zeroes.
  // Cutting the file to nothing before giving it its length zeroes it without writing a
  // byte, so a damaged image header that announces far more data than its file holds costs
  // only the pages the restore touches.
  if (ftruncate(file.fd, 0) != 0 || ftruncate(file.fd, static_cast<off_t>(total)) != 0) {
    std::perror("ftruncate()");
    return nullptr;
  }
  void *mapping = mmap(nullptr, static_cast<size_t>(total), PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
  if (mapping == MAP_FAILED) {
    std::perror("mmap()");
    return nullptr;
  }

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
  // The restore reads, checks and relocates straight into the shared mapping, so the
  // addresses it stores are those of the mapping, and unmapping leaves them in the file.
  void *data = brp_restore_dump_ex(image_path, VESK_SCRAMBLE_KEY, mmapdumpfile_calloc,
                                   const_cast<char *>(dump_path), mmapdumpfile_free);
  if (!data) return -1;
  // The data reach the file through the shared mapping; they are written back before the
  // mapping goes, so that the dump is complete on disk before it is given its final name.
  auto *base = static_cast<unsigned char *>(data) - DUMP_HEADER_SIZE;
  const uint64_t total = DUMP_HEADER_SIZE + vesk::load_at<uint64_t>(base, offsetof(MmapDump, data_size));
  const bool flushed = msync(base, static_cast<size_t>(total), MS_SYNC) == 0;
  if (!flushed) std::perror("msync()");
  mmapdumpfile_free(data);
  return flushed ? 0 : -1;
}

void *brp_restore_mmap_dump(const char *dump_path, storage_free_cb *release) {
  FileDescriptor file(open(dump_path, O_RDONLY));
  if (file.fd < 0) return nullptr;

  MmapDump header;
  if (read_fully(file.fd, &header, sizeof header) < sizeof header) return nullptr;
  const uint32_t magic = header.magic;
  const uint64_t mmap_ptr = header.mmap_ptr;
  const uint64_t header_size = header.header_size;
  const uint64_t data_size = header.data_size;
  if (mmap_ptr == 0 || magic != DUMP_MAGIC) return nullptr;
  // The data is used at a fixed 32 bytes behind the mapping's start, and nothing of it is
  // read before it is touched: a header of another size, or a file shorter than its header
  // says, would fault on first use instead of failing here.
  if (header_size != DUMP_HEADER_SIZE || data_size > MAX_DATA_SIZE) return nullptr;
  const uint64_t total = header_size + data_size;
  struct stat st;
  if (fstat(file.fd, &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) < total) return nullptr;

  // Private: the process may change its copy (the module fills in its whitelist) without
  // changing the file. The recorded address is only a hint; a clash is detected below.
  void *mapping = mmap(reinterpret_cast<void *>(mmap_ptr), static_cast<size_t>(total), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE, file.fd, 0);
  if (mapping == MAP_FAILED) {
    std::perror("mmap()");
    return nullptr;
  }
  if (reinterpret_cast<uint64_t>(mapping) != mmap_ptr) {
    // Every stored address assumes the recorded one; anywhere else the storage is unusable.
    if (munmap(mapping, static_cast<size_t>(total)) != 0) std::perror("munmap()");
    return nullptr;
  }
  if (release) *release = mmapdumpfile_free;
  return static_cast<unsigned char *>(mapping) + DUMP_HEADER_SIZE;
}
