#pragma once
// One pass over a rules file that sees it as the readers see it. Every reader of
// "rules.yaml" has its own section-tracking style (the helpers of yaml_scan.h); the scan
// runs one tracker per reader, each with the reader's own helper, its own state and the
// keys of rules_vocabulary.h, so a value lands in the record and field the build puts it
// in, and a key or a layout that the readers ignore or misread shows as what it is. Each
// value keeps its position for the diagnostics.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics.h"

namespace lint {

struct Value {
  std::string text;
  Pos pos;
};

// One value of a record field, with the key that selected the field.
struct FieldValue {
  int32_t field;
  std::string key;
  Pos key_pos;
  Value value;
};

struct Record {
  Pos pos;                         // where the record begins
  std::vector<FieldValue> values;  // in file order
  bool phantom = false;            // opened by a "- " inside another record's field

  // The values of one field, in order.
  std::vector<const FieldValue *> all(int32_t field) const;
  // The last value of a field (the one that counts for most keys), or null.
  const FieldValue *last(int32_t field) const;
};

// A function named in a depth-tracked section ("preffix", "groups"), with the key it
// stands under there (a class code, a group name).
struct Listing {
  std::string name;
  std::string key;
  Pos pos;
  Pos key_pos;
};

struct RulesFile {
  std::string path;            // as reported in diagnostics
  bool complete = false;       // the scan reached the end of the stream (no YAML error)
  std::vector<Record> rules;   // "rule" records of the "rules" section
  std::vector<Record> groups;  // "group" records of "rules_group"
  std::vector<Record> fps;     // "fp_rule" records
  std::vector<Listing> preffix;
  std::vector<Listing> function_groups;
  std::vector<Value> danger;
  std::vector<Value> writeloggers;
  std::optional<Value> signs;
};

// Scans path. Layout faults (a YAML error, keys the readers do not know, fields that hold
// nested collections, sections that stay open, sections after "rules") are reported as
// they are met; what the values mean is left to the checks.
RulesFile scan_rules_file(const std::string &path, const std::string &shown_name, Diagnostics &out);

}  // namespace lint
