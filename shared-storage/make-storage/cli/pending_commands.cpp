// Temporary stand-ins for command handlers still being written. Whoever adds the real
// handler deletes its stand-in here; the file goes once every handler exists.
#include <cstdio>

#include "commands.h"

namespace {
int not_implemented(const char *what) {
  std::fprintf(stderr, "%s: not implemented\n", what);
  return 1;
}
}  // namespace

int mk_mmap_dumpfile(const char *, const char *) { return not_implemented("mkdump"); }
int test_mmap_dumpfile(const char *, int quick) {
  return not_implemented(quick ? "qtest" : "test");
}
int rules_whitelist_dumpfile(const char *) { return not_implemented("rwldump"); }
int mk_host_binfiles(const char *) { return not_implemented("mksbins"); }
