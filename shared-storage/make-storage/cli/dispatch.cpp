// make-storage's command line: which command the first argument names, how many arguments
// it needs, and the usage text for anything else (which still ends with status 0). The
// dispatch lives apart from main so that tests can link the whole tool into a program of
// their own and call it as the shell would.
#include <libgen.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "host_binfiles.h"
#include "mk_binfile.h"

void print_help(const char *argv0) {
  // basename may modify its argument.
  std::string path = argv0 ? argv0 : "";
  const char *name = basename(path.data());
  std::printf(
      "Usage:\n  %s mkbin\n\tcreate .rules file from sources\n  %s mkdump binfile dumpfile\n\tcreate dump for mmap "
      "from the preivous step .rules file\n  %s qtest dumpfile\n\tdumpfile quicktest\n  %s test dumpfile\n\tdumpfile "
      "more thourough integrity test\n  %s rwldump rules_whitelist_file\n\tdump rules whitelist file (v3, v4) content "
      "as yaml\n  %s mksbins rulesfile\n       create per script rules files",
      name, name, name, name, name, name);
  std::fflush(stdout);
}

int vesk_main(int argc, char **argv) {
  auto is = [&](const char *word, int needed) {
    return argc > 1 && std::strcmp(argv[1], word) == 0 && argc >= 2 + needed;
  };
  if (is("mkbin", 0)) return mk_binfile();
  if (is("mkdump", 2)) return mk_mmap_dumpfile(argv[2], argv[3]);
  if (is("qtest", 1)) return test_mmap_dumpfile(argv[2], 1);
  if (is("test", 1)) return test_mmap_dumpfile(argv[2], 0);
  if (is("rwldump", 1)) return rules_whitelist_dumpfile(argv[2]);
  if (is("mksbins", 1)) return mk_host_binfiles(argv[2]);
  print_help(argc > 0 ? argv[0] : "make-storage");
  return 0;
}
