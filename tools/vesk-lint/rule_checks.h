#pragma once
// The checks of one rule-source directory: the function tables, rule groups,
// false-positive rules and detector rules of "rules.yaml", the per-script rules file when
// there is one, the list files, and the room the storage needs.
#include <cstdint>
#include <optional>
#include <string>

#include "diagnostics.h"
#include "rules_scan.h"

namespace lint {

struct RuleSources {
  std::string dir;           // where the list files are read from
  std::string shown_prefix;  // put before file names in diagnostics ("" or "DIR/")
  RulesFile main;
  std::optional<RulesFile> per_script;
};

struct CheckSummary {
  uint64_t storage_bytes = 0;         // estimated room of the storage in the sizing region
  uint64_t largest_script_bytes = 0;  // the same for the largest per-script image
};

CheckSummary check_rule_sources(const RuleSources &sources, Diagnostics &out);

}  // namespace lint
