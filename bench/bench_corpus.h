#pragma once
// Benchmark support: generated rule directories (the realistic corpus of
// tests/support/rules_generator.h), one per size, made on first use below a directory that
// is kept for the run and removed when the program ends.
#include <filesystem>
#include <map>
#include <string>

#include "rules_generator.h"
#include "temp_dir.h"

namespace bench_corpus {

inline const vesk_test::TempDir &root() {
  static const vesk_test::TempDir dir;
  return dir;
}

// The directory of the realistic corpus of `rules` rules.
inline const std::filesystem::path &generated(int rules) {
  static std::map<int, std::filesystem::path> made;
  if (auto it = made.find(rules); it != made.end()) return it->second;
  const std::filesystem::path dir = root() / ("rules-" + std::to_string(rules));
  vesk_rules_gen::generate(dir, rules, vesk_rules_gen::default_lines(rules));
  return made.emplace(rules, dir).first->second;
}

}  // namespace bench_corpus
