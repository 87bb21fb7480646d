// vesk-inspect: what a built storage holds, and what changed between two. It reads rules
// images, memory-map dumps, script lists, script rule files and version-2 pattern
// databases through the loaders and checks the module and make-storage use, and prints
// their content in the words of rules.yaml. It never needs the sources.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "decode.h"
#include "diff.h"
#include "document.h"
#include "load.h"
#include "rules_vocabulary.h"

namespace {

// Printed to standard output with status 0 for --help, and to standard error with status 2 when
// parse rejects the arguments. The exit statuses it promises are produced in decode, emit and
// main, so a change there has to be matched here.
constexpr const char *USAGE =
    "usage: vesk-inspect [--format yaml|json] FILE\n"
    "       vesk-inspect [--format yaml|json] --rule ID FILE\n"
    "       vesk-inspect [--format yaml|json] --function NAME FILE\n"
    "       vesk-inspect [--format yaml|json] --diff OLD NEW\n"
    "\n"
    "Prints what FILE holds: a rules image (.rules, .srule, autorules.slist), a memory-map\n"
    "dump of one, or a version-2 pattern database, in the words of rules.yaml.\n"
    "\n"
    "options:\n"
    "  --format FORMAT   yaml (default) or json\n"
    "  --rule ID         only the rules with this id\n"
    "  --function NAME   the function's record and every rule a call of it can meet\n"
    "  --diff OLD NEW    what changed from OLD to NEW: rules, groups, hooked functions, lists\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 printed (--diff: the files are equivalent); 1 --diff: they differ, or\n"
    "--rule: no rule has the id; 2 a file is unreadable or refused, or a usage error.\n";

// show doubles as "no mode chosen yet": parse accepts a mode option only while the mode is still
// show.
enum class Mode { show, rule, function, diff };

struct Options {
  Mode mode = Mode::show;
  inspect::Format format = inspect::Format::yaml;
  int64_t rule_id = 0;
  std::string function;
  // In the order given, so OLD is files[0] and NEW is files[1]; the second stays empty outside
  // --diff.
  std::string files[2];
};

enum class Parsed { run, help, version, bad };

// Accepts a decimal number that fills the whole text: "12" gives 12, while "12x" stops at the x
// and fails. On failure id keeps its value.
bool parse_id(std::string_view text, int64_t &id) {
  if (text.empty()) return false;
  // strtoll needs a terminating zero, which a string_view does not promise.
  const std::string copy(text);
  char *end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an older error would
  // otherwise reject a good number.
  errno = 0;
  const long long value = std::strtoll(copy.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  id = value;
  return true;
}

// Arguments are taken left to right and the first decisive one ends the parse: --help after a bad
// option is not reached, and whatever follows --help is not looked at.
Parsed parse(int argc, char **argv, Options &o) {
  int files = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") return Parsed::help;
    if (a == "--version") return Parsed::version;
    if (a == "--diff") {
      if (o.mode != Mode::show) return Parsed::bad;
      o.mode = Mode::diff;
    } else if (a == "--format" || a == "--rule" || a == "--function") {
      if (i + 1 >= argc) return Parsed::bad;
      // The next argument is taken as the value whatever it looks like, so "--rule -5" asks for id
      // -5 rather than failing as an unknown option.
      const std::string_view v = argv[++i];
      if (a == "--format") {
        if (v == "yaml")
          o.format = inspect::Format::yaml;
        else if (v == "json")
          o.format = inspect::Format::json;
        else
          return Parsed::bad;
      } else {
        if (o.mode != Mode::show) return Parsed::bad;
        if (a == "--rule") {
          o.mode = Mode::rule;
          if (!parse_id(v, o.rule_id)) return Parsed::bad;
        } else {
          o.mode = Mode::function;
          o.function = std::string(v);
        }
      }
    } else if (a.size() > 1 && a[0] == '-') {
      return Parsed::bad;
    } else {
      // Keeps the index below inside the two slots of files.
      if (files == 2) return Parsed::bad;
      o.files[files++] = std::string(a);
    }
  }
  // The count is checked only here because --diff may come after the file names.
  return files == (o.mode == Mode::diff ? 2 : 1) ? Parsed::run : Parsed::bad;
}

int refused(const std::string &path, const std::string &why) {
  std::fprintf(stderr, "vesk-inspect: %s: refused: %s\n", path.c_str(), why.c_str());
  return 2;
}

int emit(const inspect::Node &document, inspect::Format format) {
  const std::string text = inspect::print(document, format);
  // fwrite may only fill the buffer, so a full disk or closed pipe can first show at the flush.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    std::perror("vesk-inspect: standard output");
    return 2;
  }
  return 0;
}

// Loads a file and decodes what the mode asks for; the file is released on return.
bool decode(const std::string &path, const Options &o, inspect::Node &document, int &status) {
  // The document holds copies, so it stays valid once this goes out of scope. With --diff that
  // frees the first file before the second is loaded, which matters because only one pattern
  // database can be mapped at a time.
  const inspect::Loaded loaded = inspect::load_file(path);
  if (!loaded.file) {
    status = refused(path, loaded.refusal);
    return false;
  }
  const inspect::LoadedFile &file = *loaded.file;
  switch (o.mode) {
    case Mode::show:
    case Mode::diff:
      document = inspect::decode_file(file, path);
      return true;
    case Mode::rule: {
      inspect::Node rules = inspect::rules_with_id(file, o.rule_id);
      if (rules.empty()) {
        std::fprintf(stderr, "vesk-inspect: %s: no rule has the id %lld\n", path.c_str(),
                     static_cast<long long>(o.rule_id));
        // A missing id is an answer about a readable file, hence 1 and not the 2 of a refusal.
        status = 1;
        return false;
      }
      document = inspect::file_head(file, path);
      document.set(SECTION_RULES, std::move(rules));
      return true;
    }
    case Mode::function: {
      const inspect::Node answer = inspect::function_answer(file, o.function);
      if (answer.kind() == inspect::Node::Kind::null) {
        std::fprintf(stderr, "vesk-inspect: %s: a %s holds no rules\n", path.c_str(), inspect::kind_words(file.kind()));
        status = 2;
        return false;
      }
      document = inspect::file_head(file, path);
      // The answer's entries are put beside those of the head, not nested under a key of their
      // own.
      for (std::size_t i = 0; i < answer.keys().size(); ++i) document.set(answer.keys()[i], answer.items()[i]);
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  switch (parse(argc, argv, options)) {
    case Parsed::help:
      std::fputs(USAGE, stdout);
      return 0;
    case Parsed::version:
      std::printf("vesk-inspect %s\n", VESK_VERSION);
      return 0;
    case Parsed::bad:
      std::fputs(USAGE, stderr);
      return 2;
    case Parsed::run:
      break;
  }
  int status = 0;
  inspect::Node first = inspect::Node::null();
  // Each failing path of decode has already printed its message and set status.
  if (!decode(options.files[0], options, first, status)) return status;
  if (options.mode != Mode::diff) return emit(first, options.format);

  inspect::Node second = inspect::Node::null();
  if (!decode(options.files[1], options, second, status)) return status;
  bool equivalent = false;
  const inspect::Node changes = inspect::diff_documents(first, second, equivalent);
  // A failed write takes precedence over the comparison, so a truncated report never ends with 0
  // or 1.
  if (const int written = emit(changes, options.format); written != 0) return written;
  return equivalent ? 0 : 1;
}
