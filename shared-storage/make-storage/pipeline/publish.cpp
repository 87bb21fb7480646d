// The last step of every command that writes an output: mode, flush, rename, and letting go
// of the temporary name, in that order. A failure names both files and the errno of the
// step that failed, under the command's own message number.
#include "publish.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "durable_file.h"
#include "fatal.h"
#include "temporary_outputs.h"

void vesk_publish_output(const char *raw, const char *final_name, const char *number) {
  chmod(raw, 0644);
  if (vesk_fsync_path(raw) != 0 || std::rename(raw, final_name) != 0) {
    const int err = errno;
    vesk_fatal("%s Can't rename %s to %s (Errno:%d, %s)", number, raw, final_name, err, std::strerror(err));
  }
  vesk_release_temporary_output(raw);
}
