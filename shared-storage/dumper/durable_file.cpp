// The flushes behind every output's rename into place. fsync is retried on EINTR, and a
// file or file system with no cache to write back (EINVAL, EROFS) counts as flushed, so
// that writing to a special file or a read-only mount fails no command that lost nothing.
// The directory flush, whose failure is not reported, leaves errno as it found it.
#include "durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int fsync_descriptor(int fd) {
  int result;
  do {
    result = fsync(fd);
  } while (result != 0 && errno == EINTR);
  // Special files and file systems without a cache to write back have nothing to lose.
  if (result != 0 && (errno == EINVAL || errno == EROFS)) result = 0;
  return result;
}

}  // namespace

int vesk_fsync_path(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  // A file this process may write but not read is flushed through a write descriptor.
  if (fd < 0 && errno == EACCES) fd = open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  const int result = fsync_descriptor(fd);
  const int saved = errno;
  close(fd);
  errno = saved;
  return result;
}

void vesk_fsync_parent_directory(const char *path) {
  const char *slash = std::strrchr(path, '/');
  std::string directory = slash == nullptr ? std::string(".")
                          : slash == path  ? std::string("/")
                                           : std::string(path, slash);
  const int saved = errno;
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync_descriptor(fd);
    close(fd);
  }
  errno = saved;
}

int vesk_durable_rename(const char *from, const char *to) {
  if (vesk_fsync_path(from) != 0) return -1;
  if (std::rename(from, to) != 0) return -1;
  vesk_fsync_parent_directory(to);
  return 0;
}
