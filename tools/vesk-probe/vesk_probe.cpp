// vesk-probe: a stand-in for the PHP protection module, and a test runner for rule sets.
// It attaches to a storage the way the module does (or builds one from rule sources
// first), replays scripted requests, prints the check chain's verdict on every call, and
// checks the expectations written in the request files. It uses nothing but the runtime's
// public C interface.
#include <vesk_runtime.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "from_sources.h"
#include "report.h"
#include "request_file.h"

namespace {

using probe::CallStep;
using probe::Expectation;
using probe::Report;
using probe::RequestFile;
using probe::RinitStep;

// Printed to standard output for --help and to standard error for a bad command line. The exit
// statuses and defaults quoted here are plain text, so they must be kept in step by hand with the
// EXIT_ constants, the initial values in Options and the options that parse_options accepts.
constexpr const char *USAGE =
    "usage: vesk-probe [options] REQUEST_FILE...\n"
    "\n"
    "Attaches to a rules storage (or builds one from rule sources first), replays the\n"
    "requests of the REQUEST_FILEs (\"-\": standard input), prints the verdict of the check\n"
    "chain on every call and checks the expectations of the files.\n"
    "\n"
    "options:\n"
    "  --install-dir DIR      installation directory (default /usr/share/vesk-php-opts/)\n"
    "  --image FILE           attach exactly this rules image (needs the lock file)\n"
    "  --from-sources DIR     build DIR (rules.yaml, list files, script_rules.yaml) into a\n"
    "                         temporary installation directory and attach to it\n"
    "  --script-rules FILE    with --from-sources: the per-script rules file for mksbins\n"
    "  --app-id ID            application id that selects the rules whitelist\n"
    "  --danger-dir DIR       danger-mark directory\n"
    "  --exclude-pattern      load and use the combined exclude pattern of DIR\n"
    "  --level N              default minimum level of the checks (default 0)\n"
    "  --group N              default group id of the checks (default 0)\n"
    "  --log                  set the log flag on every call by default\n"
    "  --history-limit N      repeat limit of the call history (default 3, as the PHP\n"
    "                         module's vesk.history_repeat_limit)\n"
    "  --counters             count rule evaluations and print the counted ids at the end\n"
    "  --explain              after each verdict, every rule of the walk with the condition\n"
    "                         that decided it\n"
    "  --format FORMAT        text (default), tap or junit\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 every expectation held, 1 usage or request-file error, 2 no storage\n"
    "could be attached (or built), 3 an expectation failed.\n";

// Also the status for a request file that cannot be read and for an installation directory name
// the runtime finds too long.
constexpr int EXIT_USAGE = 1;
constexpr int EXIT_NO_STORAGE = 2;
constexpr int EXIT_EXPECTATION_FAILED = 3;

// The command line as parsed. The pointers refer straight into argv, so nothing here frees them,
// and null means the option was not given.
struct Options {
  const char *install_dir = nullptr;
  const char *image = nullptr;
  const char *from_sources = nullptr;
  const char *script_rules = nullptr;
  const char *app_id = nullptr;
  const char *danger_dir = nullptr;
  bool exclude_pattern = false;
  int32_t level = 0;
  int32_t group = 0;
  int log = 0;
  // The PHP module's default: a call of the category of the newest entry adds no entry
  // unless three calls without a category came between.
  uint64_t history_limit = 3;
  bool counters = false;
  bool explain = false;
  probe::Format format = probe::Format::text;
  std::vector<std::string> requests;
};

// How the module treats each hooked function: the history entry its calls add, whether
// they are checked with the log flag, and its entry in a version-2 pattern database.
struct HookedFunction {
  // '\0' means that a call adds no history entry. A default-constructed HookedFunction therefore
  // also serves run_call for a function the storage does not hook.
  char category = '\0';
  int write_log = 0;
  // Kept after the callback returns and handed to vesk_pd_database_check on later calls, so the
  // attached storage must stay in place until the replay is over.
  const PdEntry *entry = nullptr;
};
// Filled once by prepare_checks, through note_hooked, and only read afterwards. It is a global
// because the callback has no context argument to carry a map.
std::map<std::string, HookedFunction> g_hooked;

// Callback for vesk_func_foreach, run once the storage is attached. has_code matters only when
// code is null: it tells whether the category may be taken from the database entry. With neither
// source the category stays '\0'.
void note_hooked(const char *name, const char *code, int has_code, int write_log, const PdEntry *entry) {
  if (name == nullptr) return;
  HookedFunction f;
  f.write_log = write_log;
  f.entry = entry;
  // The module's choice, exactly: the storage's code, else the database entry's category.
  if (code != nullptr) {
    f.category = code[0];
  } else if (entry != nullptr && has_code) {
    // vesk_pd_database_make_info fills a small buffer, of which only the first character, the
    // category, is used here.
    char info[3];
    vesk_pd_database_make_info(entry, info);
    f.category = info[0];
  }
  // emplace leaves an existing key alone, so if a name is reported twice the first report wins.
  g_hooked.emplace(name, f);
}

// The short form of a verdict used in failure reports, such as "block by rule 1001" or "log by
// rule 1001", with the recognizer in brackets when there is one. A positive vesk_result_action
// means block, the same test judge applies, so the words and the judgement must change together.
std::string verdict_words(const CheckResult &r) {
  if (!r.detected) return "pass";
  const bool blocks = vesk_result_action(&r, r.block_level) > 0;
  std::string words = std::string(blocks ? "block" : "log") + " by rule " + std::to_string(r.rule_id);
  if (r.recognizer != nullptr) words += std::string(" (") + r.recognizer + ")";
  return words;
}

// One line with all the result fields. The text field is left out when text is null, as for a
// start-of-request check, while an absent recognizer or description is still printed, as null.
std::string verdict_line(const char *what, int number, const std::string &subject, const CheckResult &r,
                         const char *text) {
  std::string line = std::string(what) + " " + std::to_string(number) + " " + subject +
                     ": detected=" + std::to_string(r.detected) + " kind=" + std::to_string(r.kind) +
                     " rule_id=" + std::to_string(r.rule_id) + " recognizer=" + probe::quoted(r.recognizer) +
                     " block_level=" + std::to_string(r.block_level) + " description=" + probe::quoted(r.description);
  if (text != nullptr) line += " text=" + probe::quoted(text);
  return line;
}

// A copy of one explain note. The strings are owned here, so the notes stay usable after the
// callback has returned and after the check has run.
struct Note {
  uint32_t rule_id;
  int32_t decision;
  std::string source;  // "group 1 (name)", "script *"
  std::string reason;
};

// Callback for both explain functions; context must be the address of a std::vector<Note>. A note
// with a script is described by that script and its group is ignored.
void collect_note(const VeskExplainNote *note, void *context) {
  auto *notes = static_cast<std::vector<Note> *>(context);
  std::string source;
  if (note->script != nullptr) {
    source = std::string("script ") + note->script;
  } else {
    source = "group " + std::to_string(note->group_id);
    if (note->group_name != nullptr) source += std::string(" ") + note->group_name;
  }
  notes->push_back(Note{note->rule_id, note->decision, std::move(source), note->reason});
}

// The explanation lines; a run of rules with the same source and the same reason (the
// rules of other functions, those after the deciding one) is one line.
std::vector<std::string> explanation_lines(const std::vector<Note> &notes) {
  std::vector<std::string> lines;
  // Each turn takes the longest run starting at i, prints it and jumps to its end, so j is at
  // least i + 1 and the loop moves on. Only neighbours are merged, which keeps the order of the
  // walk: if rules 5 and 6 share source and reason and 7 differs, the lines are "rules 5, 6" and
  // "rule 7".
  for (std::size_t i = 0; i < notes.size();) {
    std::size_t j = i + 1;
    while (j < notes.size() && notes[j].source == notes[i].source && notes[j].reason == notes[i].reason) ++j;
    std::string ids;
    for (std::size_t k = i; k < j; ++k) ids += (k > i ? ", " : "") + std::to_string(notes[k].rule_id);
    lines.push_back(std::string("  explain ") + (j - i > 1 ? "rules " : "rule ") + ids + " (" + notes[i].source +
                    "): " + notes[i].reason);
    i = j;
  }
  if (notes.empty()) lines.emplace_back("  explain: no rule takes part");
  return lines;
}

// Tells whether judge will need the explain notes although --explain was not given. Without them a
// near miss could not be found in the notes and its expectation would fail.
bool needs_notes(const std::vector<Expectation> &expectations) {
  for (const Expectation &e : expectations)
    if (!e.near_misses.empty()) return true;
  return false;
}

// Replays the files one after another against the attached storage. It keeps references to the
// options and the report, so both must outlive it. The check numbers and the warnings already
// given carry on from one file to the next.
class Replay {
 public:
  Replay(const Options &options, Report &report) : options_(options), report_(report) {}

  void run_file(const RequestFile &file) {
    report_.begin_file(file.name);
    // Every file is a request of its own, as the module sees one.
    vesk_free_func_params_new();
    vesk_clean_global_server();
    vesk_reset_cur_php_fname();
    vesk_free_queue();
    // The history is freed and then set up anew with the repeat limit, so the calls of one file do
    // not show up in the history of the next.
    vesk_queue_buffer_init(options_.history_limit);
    for (const probe::Step &step : file.steps) {
      if (const auto *call = std::get_if<CallStep>(&step)) {
        run_call(file, *call);
      } else if (const auto *rinit = std::get_if<RinitStep>(&step)) {
        run_rinit(file, *rinit);
      } else if (const auto *script = std::get_if<probe::ScriptStep>(&step)) {
        set_script(script->path);
      } else if (const auto *server = std::get_if<probe::ServerStep>(&step)) {
        vesk_add_value_to_global_server(server->entry.data(), static_cast<int32_t>(server->entry.size()));
      } else {
        // Reached for ResetHistoryStep, the one alternative of Step not tested above. A new kind
        // of step needs a branch of its own before this one, or it would reset the history.
        vesk_queue_buffer_init(options_.history_limit);
      }
    }
  }

 private:
  const Options &options_;
  Report &report_;
  // The runtime memoises per-script lookups on the pointer the name was set from, so
  // every script line gets a pointer of its own that lives to the end of the run.
  std::deque<std::string> names_;
  int checks_ = 0;
  std::set<std::string> unhooked_warned_;

  void set_script(const std::string &name) {
    // A deque does not move its elements on push_back, so the c_str() pointers handed out earlier
    // stay valid. A vector could move its strings when it grows and break them.
    names_.push_back(name);
    vesk_set_cur_php_fname(names_.back().c_str(), nullptr, 1);
  }

  const char *script() const { return names_.empty() ? nullptr : names_.back().c_str(); }

  // Sets up the parameters and the history as the call would, then explains, checks, reports and
  // judges. The order matters: the history has to hold this call before its text is taken, and the
  // notes have to be ready before judge looks for near misses.
  void run_call(const RequestFile &file, const CallStep &call) {
    // Drops the parameters of the previous call, which would otherwise be checked together with
    // this one's.
    vesk_free_func_params_new();
    for (const std::string &p : call.params) {
      // A non-zero result ends the adding with a message. The call is still checked, with the
      // parameters added so far.
      if (vesk_add_func_param_value_add_new(p.c_str(), static_cast<int32_t>(p.size())) != 0) {
        std::fprintf(stderr, "vesk-probe: %s:%d: more parameters than the runtime holds\n", file.name.c_str(),
                     call.line);
        break;
      }
    }
    const auto hooked = g_hooked.find(call.function);
    // insert(...).second is true only the first time a name is added, so the warning comes once
    // per function in the whole run, at the first line that calls it.
    if (hooked == g_hooked.end() && unhooked_warned_.insert(call.function).second)
      std::fprintf(stderr,
                   "vesk-probe: %s:%d: warning: %s is not hooked by the attached storage (not under preffix or "
                   "writeloggers): the module never checks its calls\n",
                   file.name.c_str(), call.line, call.function.c_str());
    // An unhooked function gets the defaults: no category, no log flag and a null entry. It is
    // still checked, so the verdict is printed and its expectations are judged.
    const HookedFunction info = hooked == g_hooked.end() ? HookedFunction{} : hooked->second;
    // Tests whether the file gave a category, not whether it is non-zero: an explicit '-' arrives
    // as '\0' and must override the storage's code, so that the call adds no entry.
    const char category = call.category ? *call.category : info.category;
    if (category != '\0')
      vesk_queue_buffer_add(category);
    else
      vesk_queue_buffer_anyop();
    // A value on the step wins over the command line's default, even when it is 0.
    const int32_t level = call.level.value_or(options_.level);
    const int32_t group = call.group.value_or(options_.group);
    // A write-logger's calls are checked with the log flag, as the module checks them.
    const int log = call.log.value_or(options_.log || info.write_log ? 1 : 0);

    // An explicit text stands in for the call history; it is the chain's to mark.
    std::vector<char> explicit_text;
    char *text = nullptr;
    std::size_t length = 0;
    if (call.text) {
      // Copied because the check takes a writable text and the step itself is const. The closing
      // NUL is for readers of C strings and is not counted in length: for "abc" the buffer holds 4
      // characters and length is 3.
      explicit_text.assign(call.text->begin(), call.text->end());
      explicit_text.push_back('\0');
      text = explicit_text.data();
      length = call.text->size();
    } else {
      // Taken after the history was updated above, so the text and its length both cover the
      // present call.
      text = vesk_queue_buffer_string();
      length = static_cast<std::size_t>(vesk_queue_buffer_string_len());
    }

    std::vector<Note> notes;
    const bool explain = options_.explain || needs_notes(call.expectations);
    // Runs before the check, with the same text, level and group, so it explains the text before
    // the chain has had a chance to mark it.
    if (explain) vesk_explain_call(call.function.c_str(), text, length, level, group, collect_note, &notes);

    CheckResult result;
    // A version-2 pattern database is checked through the function's entry found at attach time,
    // the other storages through the function's name.
    if (vesk_get_database_version() == VESK_DB_PATTERN_V2) {
      vesk_pd_database_check(&result, info.entry, text, length, log, level, group);
    } else {
      vesk_check_chain(nullptr, &result, log, call.function.c_str(), text, length, level, group);
    }
    // The number is shared by calls and start-of-request checks and is not reset between files.
    // The text is printed as the check left it.
    report_.line(verdict_line("call", ++checks_, call.function, result, text));
    if (options_.explain) {
      if (hooked == g_hooked.end()) report_.line("  explain: " + call.function + " is not hooked by the storage");
      for (const std::string &line : explanation_lines(notes)) report_.line(line);
    }
    judge(file, "call " + call.function, call.expectations, result, notes);
  }

  // The start-of-request counterpart of run_call. It touches neither parameters nor history, and
  // as RinitStep has no log value the command line's flag is used directly.
  void run_rinit(const RequestFile &file, const RinitStep &rinit) {
    const int32_t level = rinit.level.value_or(options_.level);
    const int32_t group = rinit.group.value_or(options_.group);
    std::vector<Note> notes;
    if (options_.explain || needs_notes(rinit.expectations))
      vesk_explain_rinit(level, group, script(), collect_note, &notes);
    CheckResult result;
    vesk_check_chain_rinit(&result, options_.log, level, group, script());
    report_.line(verdict_line("rinit", ++checks_, script() ? script() : "-", result, nullptr));
    if (options_.explain)
      for (const std::string &line : explanation_lines(notes)) report_.line(line);
    judge(file, "rinit", rinit.expectations, result, notes);
  }

  // Tests each expectation of a step on its own against the one result and reports each of them,
  // held or not. notes may be empty unless --explain was given or an expectation names near
  // misses, as only that branch reads them.
  void judge(const RequestFile &file, const std::string &subject, const std::vector<Expectation> &expectations,
             const CheckResult &r, const std::vector<Note> &notes) {
    const bool blocks = r.detected && vesk_result_action(&r, r.block_level) > 0;
    for (const Expectation &e : expectations) {
      bool held = false;
      std::string found = "got " + verdict_words(r);
      switch (e.kind) {
        case Expectation::Kind::block:
          held = r.detected && blocks && r.rule_id == e.rule_id;
          break;
        case Expectation::Kind::log:
          held = r.detected && !blocks && r.rule_id == e.rule_id;
          break;
        case Expectation::Kind::pass:
          // A pass needs no detection at all, so a verdict that merely logs fails it too. Each
          // near miss must also appear among the notes with a decision other than
          // VESK_EXPLAIN_FUNCTION; otherwise the pass would prove nothing about that rule.
          held = !r.detected;
          for (const int64_t id : e.near_misses) {
            bool takes_part = false;
            for (const Note &n : notes)
              if (static_cast<int32_t>(n.rule_id) == id && n.decision != VESK_EXPLAIN_FUNCTION) takes_part = true;
            if (!takes_part) {
              // If the verdict itself was right, "got pass" is no reason for the failure and is
              // dropped; a wrong verdict stays in front. With a pass and two absent rules 5 and 6,
              // the first turn clears the text and writes the sentence for 5, the second finds
              // held already false and appends "; " and the sentence for 6.
              if (held) found.clear();
              held = false;
              found += (found.empty() ? "" : "; ") + std::string("rule ") + std::to_string(id) +
                       " takes no part in this check (no such rule, or it watches other functions)";
            }
          }
          break;
      }
      report_.expectation(file.name, e.line, subject, e.words, held, found);
    }
  }
};

// Accepts a decimal number only if it takes up the rest of the text: "12" and "-3" pass, while
// "12x", an empty text and a value beyond long long fail. On failure out may already have been
// written, so callers must use it only on true.
bool parse_number(const char *text, long long &out) {
  if (text == nullptr || *text == '\0') return false;
  char *end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would make a
  // good number look bad.
  errno = 0;
  out = std::strtoll(text, &end, 10);
  return errno == 0 && end != nullptr && *end == '\0';
}

enum class Parsed { run, help, version, bad };

// Reads the arguments from left to right and stops at the first that settles the answer. --help
// after a bad option is therefore not reached, and --help before one wins.
Parsed parse_options(int argc, char **argv, Options &o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Takes the next argument whatever it looks like and moves i past it, so "--image --log" names
    // an image "--log". False when no argument is left.
    auto value = [&](const char *&out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    // Works for the differing integer types of the options by deducing the type of out. The option
    // is written only after the text has parsed, so a bad number leaves its default in place.
    auto number = [&](auto &out) {
      const char *v = nullptr;
      long long n = 0;
      if (!value(v) || !parse_number(v, n)) return false;
      out = static_cast<std::remove_reference_t<decltype(out)>>(n);
      return true;
    };
    bool ok = true;
    if (a == "--help" || a == "-h") return Parsed::help;
    if (a == "--version") return Parsed::version;
    if (a == "--install-dir")
      ok = value(o.install_dir);
    else if (a == "--image")
      ok = value(o.image);
    else if (a == "--from-sources")
      ok = value(o.from_sources);
    else if (a == "--script-rules")
      ok = value(o.script_rules);
    else if (a == "--app-id")
      ok = value(o.app_id);
    else if (a == "--danger-dir")
      ok = value(o.danger_dir);
    else if (a == "--exclude-pattern")
      o.exclude_pattern = true;
    else if (a == "--level")
      ok = number(o.level);
    else if (a == "--group")
      ok = number(o.group);
    else if (a == "--log")
      o.log = 1;
    else if (a == "--history-limit")
      ok = number(o.history_limit);
    else if (a == "--counters")
      o.counters = true;
    else if (a == "--explain")
      o.explain = true;
    else if (a == "--format") {
      const char *f = nullptr;
      ok = value(f);
      if (ok && std::strcmp(f, "text") == 0)
        o.format = probe::Format::text;
      else if (ok && std::strcmp(f, "tap") == 0)
        o.format = probe::Format::tap;
      else if (ok && std::strcmp(f, "junit") == 0)
        o.format = probe::Format::junit;
      else
        ok = false;
    } else if (!a.empty() && a[0] == '-' && a != "-")
      ok = false;
    else
      o.requests.emplace_back(argv[i]);
    // Covers a missing value, a bad number, an unknown format and an unknown name starting with
    // '-'. A lone "-" is not an option but the request file for standard input.
    if (!ok) return Parsed::bad;
  }
  // Checked after the loop, since options may come in any order. --from-sources makes its own
  // installation directory and so excludes naming one or an image, and --script-rules has meaning
  // only for that build.
  if (o.requests.empty()) return Parsed::bad;
  if (o.from_sources != nullptr && (o.install_dir != nullptr || o.image != nullptr)) return Parsed::bad;
  if (o.script_rules != nullptr && o.from_sources == nullptr) return Parsed::bad;
  return Parsed::run;
}

// Hands back what the runtime holds for the request and the storage. It must come after the last
// check and after counted_line, which still reads the runtime's counters. Null as the directory
// takes back the setting made for --danger-dir.
void release_runtime() {
  vesk_free_func_params_new();
  vesk_clean_global_server();
  vesk_reset_cur_php_fname();
  vesk_free_exclude_list();
  vesk_set_malware_directory_config(nullptr);
  vesk_free_global_copy();
  vesk_free_wl_buffer();
}

// The answer to --help, --version or a bad command line: the exit status, or nothing when
// the requests are to run.
std::optional<int> answered(Parsed parsed) {
  switch (parsed) {
    case Parsed::help:
      std::fputs(USAGE, stdout);
      return 0;
    case Parsed::version:
      std::printf("vesk-probe %s\n", VESK_VERSION);
      return 0;
    case Parsed::bad:
      std::fputs(USAGE, stderr);
      return EXIT_USAGE;
    case Parsed::run:
      break;
  }
  return std::nullopt;
}

// Every request file, read before anything runs; false (and the message) at the first that
// cannot be read or holds a mistake.
bool read_requests(const std::vector<std::string> &names, std::vector<RequestFile> &files) {
  // The files are kept in command-line order, which is the order in which main replays them.
  for (const std::string &name : names) {
    // Declared outside the if because in may point to it until read_request_file has finished.
    std::ifstream file;
    std::istream *in = &std::cin;
    if (name != "-") {
      file.open(name);
      if (!file) {
        std::fprintf(stderr, "vesk-probe: %s: cannot read it\n", name.c_str());
        return false;
      }
      in = &file;
    }
    std::string error;
    std::optional<RequestFile> parsed = probe::read_request_file(name, *in, error);
    if (!parsed) {
      // The message already starts with the file's name and line, so only the program's name is
      // added.
      std::fprintf(stderr, "vesk-probe: %s\n", error.c_str());
      return false;
    }
    files.push_back(std::move(*parsed));
  }
  return true;
}

// --from-sources: the installation built from the sources, with the per-script rules of
// --script-rules or else of the sources' script_rules.yaml; false (and the message) when
// the build fails.
bool build_from_sources(const char *from_sources, const char *script_rules_option,
                        std::optional<probe::BuiltInstallation> &built) {
  const std::filesystem::path sources = from_sources;
  // Stays empty when neither source applies, and build then gets no per-script rules. A file named
  // by the option is passed on without a look, while script_rules.yaml is used only if it exists;
  // the overload with an error code makes a missing file a plain false, not an exception.
  std::optional<std::filesystem::path> script_rules;
  if (script_rules_option != nullptr)
    script_rules = script_rules_option;
  else if (std::error_code ec; std::filesystem::is_regular_file(sources / "script_rules.yaml", ec))
    script_rules = sources / "script_rules.yaml";
  std::string error;
  built = probe::BuiltInstallation::build(sources, script_rules, error);
  if (!built) {
    std::fprintf(stderr, "vesk-probe: %s\n", error.c_str());
    return false;
  }
  return true;
}

// Attaches to the built installation, or to the one the options name. The attach result
// in rc; the exit status when no storage is attached, else 0.
int attach_storage(const Options &options, const std::optional<probe::BuiltInstallation> &built, int &rc) {
  // A built installation takes precedence. An empty result means no directory was named, and the
  // runtime's own default is left in force.
  const std::string install_dir =
      built ? built->install_dir().string() : (options.install_dir ? options.install_dir : "");
  if (!install_dir.empty() && vesk_set_install_dir(install_dir.c_str()) != 0) {
    std::fprintf(stderr, "vesk-probe: installation directory name too long\n");
    return EXIT_USAGE;
  }
  const AttachOptions attach{options.image, options.app_id};
  // The directory has to be set before this call, which does the attaching. rc is passed back
  // because attached_line needs it for the report.
  rc = vesk_make_global_copy(&attach);
  if (rc != VESK_ATTACH_OK) {
    std::fprintf(stderr, "vesk-probe: %s\n", vesk_attach_result_text(rc));
    return EXIT_NO_STORAGE;
  }
  return 0;
}

// The report's first line: what was attached.
std::string attached_line(const Options &options, const std::optional<probe::BuiltInstallation> &built, int rc) {
  // With a built installation options.from_sources is not null, since main builds only when it was
  // given. For a directory "rules" with one per-script file the line is "attached rules (built
  // from sources, 1 per-script rule file)"; with none the count is left out.
  if (!built) return vesk_attach_result_text(rc);
  const int n = built->per_script_files();
  return std::string("attached ") + options.from_sources + " (built from sources" +
         (n > 0 ? ", " + std::to_string(n) + (n == 1 ? " per-script rule file" : " per-script rule files") : "") + ")";
}

// What the module sets up once the storage is attached: the hooked functions, the
// danger-mark directory, the exclude pattern, the counters.
void prepare_checks(const Options &options) {
  // Needs the attached storage, and must run before the first call is replayed: with g_hooked
  // still empty, run_call would treat each function as unhooked.
  vesk_func_foreach(note_hooked);
  if (options.danger_dir != nullptr) vesk_set_malware_directory_config(options.danger_dir);
  if (options.exclude_pattern) {
    vesk_set_exclude_list_opt(1);
    vesk_load_exclude_list(nullptr);
  }
  // Switched on before the replay starts, so that the first check is counted as well.
  if (options.counters) vesk_counter_saver_set_active(1, 1);
}

// --counters: the ids of the counted rules.
std::string counted_line() {
  std::string counted = "counted";
  // The cursor of the iteration: it starts at 0, vesk_counter_saver_iterate moves it on, and a
  // null slot ends the loop. With nothing counted the line is just "counted".
  uint32_t position = 0;
  while (const VeskCounterSlot *slot = vesk_counter_saver_iterate(&position)) counted += " " + std::to_string(slot->id);
  return counted;
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  if (const std::optional<int> status = answered(parse_options(argc, argv, options))) return *status;
  std::vector<RequestFile> files;
  if (!read_requests(options.requests, files)) return EXIT_USAGE;
  // Lives until main returns, so the built installation is held through the attachment and the
  // whole replay.
  std::optional<probe::BuiltInstallation> built;
  if (options.from_sources != nullptr && !build_from_sources(options.from_sources, options.script_rules, built))
    return EXIT_NO_STORAGE;
  int rc = 0;
  if (const int status = attach_storage(options, built, rc); status != 0) return status;

  // Created only after the storage is attached, so a usage error or a failed attachment leaves no
  // half-written report on standard output.
  Report report(options.format, stdout);
  report.line(attached_line(options, built, rc));
  prepare_checks(options);
  Replay replay(options, report);
  for (const RequestFile &file : files) replay.run_file(file);
  // Has to come after the replay, when the counts are complete, and before finish, which closes
  // the report.
  if (options.counters) report.line(counted_line());
  report.finish();
  release_runtime();
  // Reached even when expectations failed: a failure does not stop the replay, and one is enough
  // for this status.
  return report.failed() > 0 ? EXIT_EXPECTATION_FAILED : 0;
}
