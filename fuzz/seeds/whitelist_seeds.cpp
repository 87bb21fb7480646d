// Writes the whitelist test fixtures into a directory, as the whitelist fuzzer's seed corpus.
#include <cstdio>
#include <fstream>
#include <string>

#include "wl_fixtures.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s corpus_dir\n", argv[0]);
    return 2;
  }
  int n = 0;
  for (const std::string &seed : wl_fixture::seed_files()) {
    std::ofstream out(std::string(argv[1]) + "/seed-" + std::to_string(n++), std::ios::binary);
    out << seed;
    if (!out) return 1;
  }
  return 0;
}
