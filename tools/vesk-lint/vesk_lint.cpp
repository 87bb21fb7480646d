// vesk-lint: reads a rule-source directory the way make-storage does and reports what the
// build would read otherwise than it looks: misspelt keys, values outside their set,
// patterns that do not compile, samples that fail, rules that can never fire, list lines
// that are dropped or merged, a storage that would not fit.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics.h"
#include "rule_checks.h"
#include "rules_scan.h"
#include "rules_vocabulary.h"
#include "storage_room.h"

namespace fs = std::filesystem;

namespace {

constexpr const char *USAGE =
    "usage: vesk-lint [options] [DIR]\n"
    "\n"
    "Checks the rule sources in DIR (default: the current directory): rules.yaml, the list\n"
    "files beside it, and the per-script rules file DIR/script_rules.yaml when there is one.\n"
    "Prints FILE:LINE:COL: error|warning: message [check] for each finding.\n"
    "\n"
    "options:\n"
    "  --script-rules FILE   the per-script rules file (instead of DIR/script_rules.yaml)\n"
    "  --format FORMAT       text (default), json or github (workflow annotations)\n"
    "  --size                also print the room the storage needs against what a build holds\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 clean, 1 warnings only, 2 errors (or a usage error).\n";

constexpr const char *DEFAULT_SCRIPT_RULES = "script_rules.yaml";

struct Options {
  std::string dir = ".";
  std::optional<std::string> script_rules;
  lint::Format format = lint::Format::text;
  bool size = false;
};

enum class Parsed { run, help, version, bad };

Parsed parse(int argc, char **argv, Options &o) {
  bool have_dir = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") return Parsed::help;
    if (a == "--version") return Parsed::version;
    if (a == "--size") {
      o.size = true;
      continue;
    }
    if (a == "--script-rules" || a == "--format") {
      if (i + 1 >= argc) return Parsed::bad;
      const std::string_view v = argv[++i];
      if (a == "--script-rules") {
        o.script_rules = std::string(v);
      } else if (v == "text") {
        o.format = lint::Format::text;
      } else if (v == "json") {
        o.format = lint::Format::json;
      } else if (v == "github") {
        o.format = lint::Format::github;
      } else {
        return Parsed::bad;
      }
    } else if (!a.empty() && a[0] == '-') {
      return Parsed::bad;
    } else if (!have_dir) {
      o.dir = std::string(a);
      have_dir = true;
    } else {
      return Parsed::bad;
    }
  }
  return Parsed::run;
}

// The answer to --help, --version or a bad command line: the exit status, or nothing when
// the sources are to be checked.
std::optional<int> answered(Parsed parsed) {
  switch (parsed) {
    case Parsed::help:
      std::fputs(USAGE, stdout);
      return 0;
    case Parsed::version:
      std::printf("vesk-lint %s\n", VESK_VERSION);
      return 0;
    case Parsed::bad:
      std::fputs(USAGE, stderr);
      return 2;
    case Parsed::run:
      break;
  }
  return std::nullopt;
}

// rules.yaml of the directory, and the per-script rules file of --script-rules or else the
// one beside it, each scanned into its model.
lint::RuleSources scan_sources(const Options &options, lint::Diagnostics &out) {
  // File names are shown relative to where the linter was started, as given.
  const std::string prefix = options.dir == "." ? std::string() : (fs::path(options.dir) / "").string();
  lint::RuleSources sources;
  sources.dir = options.dir;
  sources.shown_prefix = prefix;
  const fs::path rules = fs::path(options.dir) / RULES_FILE;
  sources.main = lint::scan_rules_file(rules.string(), prefix + RULES_FILE, out);

  std::error_code ec;
  if (options.script_rules)
    sources.per_script = lint::scan_rules_file(*options.script_rules, *options.script_rules, out);
  else if (const fs::path beside = fs::path(options.dir) / DEFAULT_SCRIPT_RULES; fs::is_regular_file(beside, ec))
    sources.per_script = lint::scan_rules_file(beside.string(), prefix + DEFAULT_SCRIPT_RULES, out);
  return sources;
}

// The findings, the storage's room when asked, and the count line of the text format.
void report(const Options &options, const lint::RuleSources &sources, const std::optional<lint::CheckSummary> &summary,
            lint::Diagnostics &out) {
  out.print(options.format, stdout);
  if (options.size && summary)
    std::printf("%s: the storage needs about %s of the %s a build can hold\n", sources.main.path.c_str(),
                lint::size_words(summary->storage_bytes).c_str(), lint::size_words(SIZING_REGION_SIZE).c_str());
  if (options.format == lint::Format::text && (out.errors() > 0 || out.warnings() > 0))
    std::fprintf(stderr, "vesk-lint: %d error%s, %d warning%s\n", out.errors(), out.errors() == 1 ? "" : "s",
                 out.warnings(), out.warnings() == 1 ? "" : "s");
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  if (const std::optional<int> status = answered(parse(argc, argv, options))) return *status;
  std::error_code ec;
  if (!fs::is_directory(options.dir, ec)) {
    std::fprintf(stderr, "vesk-lint: %s: not a directory\n", options.dir.c_str());
    return 2;
  }
  lint::Diagnostics out;
  const lint::RuleSources sources = scan_sources(options, out);
  // Checks of the rules' meaning need a whole model; a file with a YAML error gets its
  // error alone.
  std::optional<lint::CheckSummary> summary;
  if (sources.main.complete && (!sources.per_script || sources.per_script->complete))
    summary = lint::check_rule_sources(sources, out);
  report(options, sources, summary, out);
  if (out.errors() > 0) return 2;
  return out.warnings() > 0 ? 1 : 0;
}
