#pragma once
// The inputs of the differential test: rule-source directories and the command run in each.
//
// Four kinds, each named by its prefix:
//   suite/NNN   every `mkbin` and `mksbins` run of the test suite as it stood when the
//               reference was recorded, captured with the suite's tool wrapper (the
//               directory as the tool found it, without images of earlier runs) and kept
//               in one committed bundle file;
//   examples    the example rule directory as it stood then, in the same bundle;
//   generated/N the generator's realistic corpus of N rules (rules_generator.h);
//   mutant/NNN  a seed of the two first kinds after a few deterministic edits of its rules
//               file or of one of its list files.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vesk_differential {

struct Entry {
  std::string path;  // relative, '/'-separated
  bool directory = false;
  std::string content;  // regular files only
};

struct SourceDir {
  std::string name;
  std::vector<std::string> args;  // the tool's arguments
  std::vector<Entry> entries;     // sorted by path; parents before their children
};

// The committed bundle: a text line per input, argument and entry, each file's bytes right
// after its line ("file PATH SIZE").
std::vector<SourceDir> read_bundle(const std::filesystem::path &bundle);
void write_bundle(const std::filesystem::path &bundle, const std::vector<SourceDir> &inputs);

// A directory as it stands, with the arguments to run in it.
SourceDir read_directory(const std::string &name, const std::filesystem::path &dir, std::vector<std::string> args);

// Writes the entries into an empty directory (files 0644, directories 0755: the tool runs
// the same for any user).
void materialise(const SourceDir &input, const std::filesystem::path &dir);

// SHA-256 of bytes, in lowercase hexadecimal.
std::string sha256_hex(const std::string &bytes);
// SHA-256 over the arguments and every entry, in hexadecimal.
std::string sources_digest(const SourceDir &input);

// The sizes of the generated corpora and the number of mutants.
inline constexpr int GENERATED_SIZES[] = {1000, 10000};
inline constexpr int MUTANTS = 400;

// generated/N: the generator's realistic corpus of `rules` rules, built with `mkbin`.
SourceDir generated_input(int rules);

// mutant/NNN: seed `number` modulo the seed count after 1 to 3 edits chosen by `number`
// alone.
SourceDir mutant_input(const std::vector<SourceDir> &seeds, int number);

}  // namespace vesk_differential
