// Makes the committed parts of the differential test. Run once, with the reference tool:
//
//   differential_record pack BUNDLE SOURCE_TREE CAPTURED_RUN...
//     writes the input bundle: the example directory of SOURCE_TREE, every captured `mkbin`
//     and `mksbins` run of the suite (capture-suite-inputs.sh makes them), and both
//     commands on every YAML fixture of its tests (the files of the fixture's folder, the
//     fixture also standing as "rules.yaml"), each distinct input once;
//   differential_record digests TOOL BUNDLE OUT
//     runs TOOL on every input and writes the digest file.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>

#include "differential_inputs.h"
#include "outcome.h"
#include "tool_runner.h"

namespace fs = std::filesystem;
using namespace vesk_differential;

namespace {

// Larger directories are the suite's region-limit cases, which it checks with a capped
// sizing region of its own; they are left out rather than committed.
constexpr std::size_t LARGEST_INPUT = 1 << 20;

// Images and dumps of earlier runs cannot change what `mkbin` or `mksbins` do (their names
// are written over, or never read); directories standing in an output's way are kept.
bool earlier_output(const Entry &e) {
  if (e.directory) return false;
  const std::string base = fs::path(e.path).filename().string();
  return base == ".rules" || base == ".rules.raw" || base.starts_with("autorules.") ||
         (base.size() >= 4 && base.compare(base.size() - 4, 4, "dump") == 0);
}

// The regular files of the fixture's folder, the fixture also as "rules.yaml".
SourceDir fixture_input(const fs::path &fixture, std::vector<std::string> args) {
  SourceDir input{"", std::move(args), {}};
  for (const fs::directory_entry &e : fs::directory_iterator(fixture.parent_path()))
    if (e.is_regular_file() && e.path().filename() != "rules.yaml")
      input.entries.push_back({e.path().filename().string(), false, vesk_test::slurp(e.path())});
  input.entries.push_back({"rules.yaml", false, vesk_test::slurp(fixture)});
  std::sort(input.entries.begin(), input.entries.end(), [](const Entry &a, const Entry &b) { return a.path < b.path; });
  return input;
}

int pack(const fs::path &bundle, const fs::path &tree, int count, char **runs) {
  std::vector<SourceDir> inputs = {read_directory("examples", tree / "examples" / "rules", {"mkbin"})};
  std::vector<std::pair<std::string, SourceDir>> captured;
  std::set<std::string> seen;
  auto keep = [&](SourceDir input, const std::string &prefix) {
    const std::string digest = sources_digest(input);
    if (!seen.insert(digest).second) return;
    std::string key = prefix;
    for (const std::string &a : input.args) key += a + '\n';
    captured.emplace_back(key + digest, std::move(input));
  };
  for (const fs::directory_entry &e : fs::recursive_directory_iterator(tree / "tests")) {
    const std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".yaml" && ext != ".yml")) continue;
    keep(fixture_input(e.path(), {"mkbin"}), "fixture ");
    keep(fixture_input(e.path(), {"mksbins", e.path().filename().string()}), "fixture ");
  }
  for (int i = 0; i < count; ++i) {
    const std::string args_text = vesk_test::slurp(fs::path(runs[i]) / "args");
    std::vector<std::string> args;
    for (std::size_t at = 0; at < args_text.size();) {
      const std::size_t end = args_text.find('\0', at);
      args.push_back(args_text.substr(at, end - at));
      at = end + 1;
    }
    if (args.empty() || (args[0] != "mkbin" && args[0] != "mksbins")) continue;
    SourceDir input = read_directory("", fs::path(runs[i]) / "src", args);
    std::erase_if(input.entries, earlier_output);
    std::size_t size = 0;
    for (const Entry &e : input.entries) size += e.content.size();
    if (size > LARGEST_INPUT) {
      std::cerr << "left out (" << size << " bytes): " << runs[i] << "\n";
      continue;
    }
    keep(std::move(input), "suite ");
  }
  std::sort(captured.begin(), captured.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  std::size_t fixtures = 0, suite = 0;
  for (auto &[key, input] : captured) {
    const bool fixture = key.starts_with("fixture ");
    char name[32];
    std::snprintf(name, sizeof name, "%s/%03zu", fixture ? "fixture" : "suite", fixture ? fixtures++ : suite++);
    input.name = name;
    inputs.push_back(std::move(input));
  }
  write_bundle(bundle, inputs);
  std::cerr << inputs.size() << " inputs\n";
  return 0;
}

int digests(const std::string &tool, const fs::path &bundle, const fs::path &out_path) {
  const std::vector<SourceDir> seeds = read_bundle(bundle);
  std::ofstream out(out_path);
  out << "# The reference outcome of every input (outcome.h); made by differential_record.\n";
  auto record = [&](const SourceDir &input) { out << run_input(input, tool).line(input.name) << "\n"; };
  for (const SourceDir &input : seeds) record(input);
  for (int rules : GENERATED_SIZES) record(generated_input(rules));
  for (int i = 0; i < MUTANTS; ++i) record(mutant_input(seeds, i));
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 4 && std::strcmp(argv[1], "pack") == 0) return pack(argv[2], argv[3], argc - 4, argv + 4);
  if (argc == 5 && std::strcmp(argv[1], "digests") == 0) return digests(argv[2], argv[3], argv[4]);
  std::cerr << "usage: differential_record pack BUNDLE SOURCE_TREE CAPTURED_RUN...\n"
               "       differential_record digests TOOL BUNDLE OUT\n";
  return 2;
}
