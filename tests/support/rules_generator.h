#pragma once
// Generated rule-source directories of any size, for the benchmarks and the tests that need
// large or realistic sources without committing them.
//
// The generator writes N detector rules over realistic PHP functions (regular-expression,
// literal and single-character detections with their samples, matchers, false-positive
// references, danger-file lists), N/10 false-positive rules, 20 rule groups, the function
// tables, and list files of K = N/10 lines. The output depends on nothing but the shape:
// the differential test digests it, so any change to what it writes shows there first.
#include <filesystem>
#include <string>

namespace vesk_rules_gen {

// Detection i as the reader takes it, and the samples the self-test runs against it.
struct Detection {
  std::string value;
  std::string right;
  std::string wrong;
};
Detection detection_of(int i);

// What the generator writes. The defaults are the realistic corpus; the large-list shapes
// each grow one source that a build once handled in quadratic time.
struct Shape {
  int rules = 1000;
  int lines = 100;             // black URL, RCE and exclude lines
  int exclude_lines = -1;      // -1: `lines`
  int fp_rules = -1;           // -1: rules / 10 (at least 1)
  int fp_list_every = 11;      // every n-th rule names a false-positive id; 0: none
  int large_danger_lines = 0;  // lines of "suspicious_files_list.large"
  int large_danger_rules = 0;  // rules (the first ones) that name it
};

void generate(const std::filesystem::path &dir, const Shape &shape);
// The realistic corpus of `rules` rules and `lines` list lines.
void generate(const std::filesystem::path &dir, int rules, int lines);
// The list-line count of the realistic corpus of `rules` rules.
int default_lines(int rules);

// The large-list shapes (kind exclude, danger or fp; n the size of the large source), each
// with its floor: the same corpus without the large source. An unknown kind gives rules -1.
Shape large_shape(const std::string &kind, int n, bool floor);

}  // namespace vesk_rules_gen
