// `rwldump rules_whitelist_file`: prints a rules-whitelist file as YAML on standard output,
// through the same reader the module uses. The exit status is 0 whatever the file holds:
// an unreadable or malformed file shows up as a missing or partial dump.
#include <unistd.h>

#include <cstdio>

#include "commands.h"
#include "str_map.h"
#include "whitelist.h"

int rules_whitelist_dumpfile(const char *whitelist_path) {
  StrMap map{};
  // The dump goes to the descriptor directly; whatever stdout already buffered goes first.
  std::fflush(stdout);
  vesk_read_whitelist_from_file2(&map, whitelist_path, STDOUT_FILENO);
  map_deinit_(&map);
  return 0;
}
