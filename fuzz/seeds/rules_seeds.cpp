// Writes the rules generator's realistic corpus of a few rules (every kind of rule, matcher,
// false-positive reference and list file it makes) as a source directory, which the fuzz
// run packs into one whole-build input and builds for the loaders' seeds, as it does the
// fixture directories.
#include <cstdio>

#include "rules_generator.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s source_dir\n", argv[0]);
    return 2;
  }
  // Small enough to pack into one input of the whole-build target.
  constexpr int RULES = 10;
  vesk_rules_gen::generate(argv[1], RULES, vesk_rules_gen::default_lines(RULES));
  return 0;
}
