// Owner of the installation directory, process-wide state that the module sets from its
// configuration. The directory is kept with a trailing '/', so a path below it is a plain
// concatenation; a directory longer than the limit is refused and the previous one stays.
#include "install_dir.h"

#include <cstdio>
#include <cstring>

namespace {

char g_install_dir[VESK_INSTALL_DIR_MAX + 2] = VESK_DEFAULT_INSTALL_DIR;
static_assert(sizeof(VESK_DEFAULT_INSTALL_DIR) <= sizeof(g_install_dir));

}  // namespace

extern "C" int vesk_set_install_dir(const char *directory) {
  if (directory == nullptr || directory[0] == '\0') {
    std::snprintf(g_install_dir, sizeof g_install_dir, "%s", VESK_DEFAULT_INSTALL_DIR);
    return 0;
  }
  const std::size_t length = std::strlen(directory);
  if (length > VESK_INSTALL_DIR_MAX) return -1;
  std::memcpy(g_install_dir, directory, length);
  std::size_t end = length;
  if (g_install_dir[end - 1] != '/') g_install_dir[end++] = '/';
  g_install_dir[end] = '\0';
  return 0;
}

extern "C" const char *vesk_get_install_dir(void) { return g_install_dir; }

int vesk_install_path(const char *relative, char *output, std::size_t size) {
  if (output == nullptr || size == 0) return -1;
  const int n = std::snprintf(output, size, "%s%s", g_install_dir, relative ? relative : "");
  if (n < 0 || static_cast<std::size_t>(n) >= size) {
    output[0] = '\0';
    return -1;
  }
  return 0;
}
