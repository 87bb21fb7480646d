#pragma once
// What one run of a tool on one input leaves, as digests: exit status, standard output,
// standard error, and every file and directory in the working directory afterwards (each
// image in its offset form, image_offsets.h). One line of the committed digest file per
// input:
//   NAME sources=HEX status=N stdout=HEX stderr=HEX files=HEX
#include <map>
#include <string>

#include "differential_inputs.h"

namespace vesk_differential {

struct Outcome {
  std::string sources;  // sources_digest of the input
  int status = -1;
  std::string out;    // SHA-256 of standard output
  std::string err;    // SHA-256 of standard error
  std::string files;  // SHA-256 of the directory listing with each entry's digest

  // Readable parts of the run, for a failure message; not part of the digest line.
  std::string out_text;
  std::string err_text;
  std::string listing;

  std::string line(const std::string &name) const;
};

// Runs `tool` with the input's arguments in a fresh directory holding the input. The tool
// under test runs through $VESK_TOOL_WRAPPER when that is set.
Outcome run_input(const SourceDir &input, const std::string &tool);

// The committed digest file: input name -> its line.
std::map<std::string, std::string> read_digests(const std::string &path);

}  // namespace vesk_differential
