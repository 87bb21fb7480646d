// What a tool run leaves, reduced to digests that can be committed. The working directory
// is listed in sorted order and every image digested in its offset form, so an input's
// digest line changes when the tool's behaviour does, not with where its build buffers lay.
#include "outcome.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include "image_offsets.h"
#include "tool_runner.h"
#include "vesk_build_config.h"

namespace vesk_differential {

namespace fs = std::filesystem;

namespace {

// Every entry under dir, sorted: "d PATH" for a directory, "f PATH DIGEST" for a file, an
// image digested in its offset form ("i PATH DIGEST").
std::string listing_of(const fs::path &dir) {
  std::vector<std::string> lines;
  for (const fs::directory_entry &e : fs::recursive_directory_iterator(dir)) {
    const std::string path = fs::relative(e.path(), dir).generic_string();
    if (e.is_directory()) {
      lines.push_back("d " + path);
    } else if (e.is_regular_file()) {
      const std::string bytes = vesk_test::slurp(e.path());
      if (auto offsets = offset_form(bytes, VESK_SCRAMBLE_KEY))
        lines.push_back("i " + path + " " + sha256_hex(std::string(offsets->begin(), offsets->end())));
      else
        lines.push_back("f " + path + " " + sha256_hex(bytes));
    } else {
      lines.push_back("o " + path);
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string &l : lines) text += l + "\n";
  return text;
}

}  // namespace

std::string Outcome::line(const std::string &name) const {
  return name + " sources=" + sources + " status=" + std::to_string(status) + " stdout=" + out + " stderr=" + err +
         " files=" + files;
}

Outcome run_input(const SourceDir &input, const std::string &tool) {
  vesk_test::TempDir dir;
  materialise(input, dir.path);
  const vesk_test::RunResult r = vesk_test::run_in(dir.path, tool, input.args);
  Outcome o;
  o.sources = sources_digest(input);
  o.status = r.status;
  o.out = sha256_hex(r.out);
  o.err = sha256_hex(r.err);
  o.listing = listing_of(dir.path);
  o.files = sha256_hex(o.listing);
  o.out_text = r.out;
  o.err_text = r.err;
  return o;
}

std::map<std::string, std::string> read_digests(const std::string &path) {
  std::map<std::string, std::string> lines;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) {
    if (l.empty() || l[0] == '#') continue;
    lines[l.substr(0, l.find(' '))] = l;
  }
  return lines;
}

}  // namespace vesk_differential
