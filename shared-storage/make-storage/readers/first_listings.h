#pragma once
// The names a check-mode reader has met. A reader that keeps the first listing of a name
// (a function under two prefixes, or in two groups) stores only that one, so its check
// compares only that one: a later listing that the build skipped is no difference.
#include <string>
#include <unordered_set>

struct FirstListings {
  std::unordered_set<std::string> seen;

  // True the first time a name is met.
  bool first(const char *name) { return seen.emplace(name).second; }
};
