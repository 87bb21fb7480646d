// The linter's checks of the list files. Every line is read through the readers' own line
// reader and normalised by their helpers, so each judgement is about what the build stores;
// a line the build drops or merges is reported with the reason it is not there, and what is
// kept is handed back for the checks of the rules that name the list.
#include "list_checks.h"

#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "list_files.h"
#include "nearest.h"
#include "patterns.h"
#include "rules_vocabulary.h"
#include "susp_list.h"

namespace lint {

namespace {

struct Line {
  int number;
  std::string text;  // the piece the reader hands on (a line of up to 4095 bytes)
};

// The lines of a list file as the readers receive them. A line longer than the readers'
// buffer arrives in pieces, each an entry of its own; that is reported here once.
std::vector<Line> read_lines(const ListFile &file, Diagnostics &out) {
  std::vector<Line> lines;
  int number = 1;
  bool reported = false;
  for_each_list_line(file.path.c_str(), [&](char *line, uint64_t length) {
    std::string text(line, length);
    const bool whole = !text.empty() && text.back() == '\n';
    if (!whole && length + 1 >= static_cast<uint64_t>(LIST_LINE_BUFFER_SIZE) && !reported) {
      out.warning(file.shown, Pos{number, 1}, "list-line",
                  "line longer than " + std::to_string(LIST_LINE_BUFFER_SIZE - 1) +
                      " bytes: the reader takes each piece of it as an entry of its own");
      reported = true;
    }
    lines.push_back(Line{number, std::move(text)});
    if (whole) ++number;
  });
  return lines;
}

std::vector<std::string_view> flag_words() {
  std::vector<std::string_view> words;
  for (const ParamFlagWord &w : PARAM_FLAG_WORDS) words.push_back(w.word);
  return words;
}

// The words after a parameter line's function name: the reader ignores words it does not
// know; say which, so that a misspelling shows.
void check_flag_words(const ListFile &file, Pos pos, std::string_view text, Diagnostics &out) {
  const std::size_t after_name = text.find_first_of(": ", text.find_first_not_of(' '));
  std::string_view rest = after_name == std::string_view::npos ? std::string_view() : text.substr(after_name + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" :");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(", \r\n");
    const std::string_view word = rest.substr(0, end);
    bool known = false;
    for (const ParamFlagWord &w : PARAM_FLAG_WORDS) known = known || w.word == word;
    if (!known && !word.empty())
      out.warning(file.shown, pos, "list-line",
                  "unknown flag word '" + std::string(word) + "' is ignored" + did_you_mean(word, flag_words()));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
}

// The entries the build's staging list keeps from a file-name list; stored gets them in the
// order it keeps them.
std::unordered_set<std::string> kept_by_the_build(const ListFile &file, ListEntries &stored) {
  free_susp_list();
  add_susp_file_to_list(file.path.c_str());
  std::unordered_set<std::string> kept;
  for (const SuspFileNode *n = susp_list_first(); n != nullptr; n = n->next)
    if (n->text && kept.emplace(n->text).second) stored.texts.emplace_back(n->text);
  free_susp_list();
  return kept;
}

// The kept entry that ends this one (the longest, as the reader compares them).
std::optional<std::string> covering_entry(const std::string &text, const std::unordered_set<std::string> &kept) {
  for (std::size_t start = 1; start < text.size(); ++start) {
    std::string suffix = text.substr(start);
    if (kept.contains(suffix)) return suffix;
  }
  return std::nullopt;
}

}  // namespace

ListEntries check_black_urls_list(const ListFile &file, Diagnostics &out) {
  ListEntries stored;
  std::map<std::string, int> first_line;
  for (const Line &line : read_lines(file, out)) {
    const std::string entry(trim_list_line(line.text.c_str(), line.text.size()));
    if (entry.empty()) continue;
    const Pos pos{line.number, 1};
    if (entry.find('#') != std::string::npos)
      out.warning(file.shown, pos, "list-line", "'#' is part of the entry: this list has no comments");
    if (entry[0] == '\t') out.warning(file.shown, pos, "list-line", "the leading tab is part of the entry");
    // The pre-filter compares the host part of a parameter (no scheme, no "www.", up to the
    // first ":" or "/") with the entries: an entry that no host part can equal never matches.
    if (entry.find_first_of(":/") != std::string::npos)
      out.warning(file.shown, pos, "list-line",
                  "'" + entry +
                      "' never matches: the entries are compared with the host part of a parameter "
                      "(no scheme, path or port)");
    else if (entry.starts_with("www."))
      out.warning(file.shown, pos, "list-line",
                  "'" + entry + "' never matches: 'www.' is taken off a parameter's host before the comparison");
    const auto [it, fresh] = first_line.emplace(entry, line.number);
    if (!fresh)
      out.warning(file.shown, pos, "list-line",
                  "'" + entry + "' is listed again (line " + std::to_string(it->second) + "): one entry");
    else
      stored.texts.push_back(entry);
  }
  return stored;
}

void check_params_pattern_list(const ListFile &file, const std::set<std::string> &hooked, Diagnostics &out) {
  std::map<std::string, int> first_line;
  for (const Line &line : read_lines(file, out)) {
    std::string copy = line.text;
    const ParamLine parsed = parse_param_line(copy.data(), copy.size());
    std::string_view text(line.text);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    if (text.find_first_not_of(' ') == std::string_view::npos) continue;
    const Pos pos{line.number, 1};
    if (!parsed.name) {
      out.warning(file.shown, pos, "list-line",
                  "ignored: no ':' or blank after the function name (write 'function: flag, flag')");
      continue;
    }
    const std::string name = parsed.name.get();
    if (text.find('\t') != std::string_view::npos)
      out.warning(file.shown, pos, "list-line", "a tab is no separator here: it becomes part of a name or a word");
    check_flag_words(file, pos, text, out);
    if (!hooked.contains(name)) {
      out.warning(file.shown, pos, "list-line",
                  "ignored: '" + name + "' is not under preffix" +
                      (name.starts_with("#") ? " (this list has no comments)" : ""));
      continue;
    }
    if (parsed.flags == 0) {
      out.warning(file.shown, pos, "list-line", "no flag word: the line changes nothing");
      continue;
    }
    const auto [it, fresh] = first_line.emplace(name, line.number);
    if (!fresh)
      out.warning(file.shown, pos, "list-line",
                  "'" + name + "' is listed again (line " + std::to_string(it->second) + "): the later line decides");
  }
}

ListEntries check_rce_patterns_list(const ListFile &file, Diagnostics &out) {
  ListEntries stored;
  for (const Line &line : read_lines(file, out)) {
    const std::string_view entry = trim_list_line(line.text.c_str(), line.text.size());
    if (entry.empty()) continue;
    const Pos pos{line.number, 1};
    const RceLineFields fields = split_rce_line(entry);
    if (fields.bars < 2) {
      out.warning(file.shown, pos, "list-line",
                  "fewer than two '|': the whole line is the pattern (write label|mode|pattern)");
    } else {
      const std::size_t first = entry.find('|');
      const std::string_view mode = entry.substr(first + 1, entry.find('|', first + 1) - first - 1);
      if (mode != RCE_LOG_MODE_WORD && mode != "block")
        out.warning(file.shown, pos, "list-line",
                    "mode '" + std::string(mode) + "' blocks: only 'log' makes a pattern only log");
    }
    const std::string pattern(fields.pattern);
    stored.texts.push_back(pattern);
    const StoredPattern compiled(pattern);
    if (compiled.compiled()) {
      stored.compiled_bytes += compiled.code_size() + compiled.study_size();
      stored.blocks += compiled.study_size() > 0 ? 2 : 1;
    } else if (const std::optional<CompileError> e = compile_error(pattern)) {
      out.error(file.shown, pos, "pattern",
                "the pattern does not compile (PCRE: " + e->reason + " at offset " + std::to_string(e->offset) +
                    "): the build keeps it, but it never matches");
    }
  }
  return stored;
}

ListEntries check_file_name_list(const ListFile &file, Diagnostics &out) {
  // The staging list of the build decides what is kept; each line is then told apart by
  // why it is not there.
  ListEntries stored;
  const std::unordered_set<std::string> kept = kept_by_the_build(file, stored);

  struct Entry {
    int line;
    std::string text;
  };
  std::vector<Entry> entries;
  std::unordered_map<std::string, int> first_line;
  for (const Line &line : read_lines(file, out)) {
    std::string copy = line.text;
    std::string entry = prepare_file_name(copy.data());
    if (entry.empty()) continue;
    first_line.emplace(entry, line.number);
    entries.push_back(Entry{line.number, std::move(entry)});
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry &e = entries[i];
    const Pos pos{e.line, 1};
    const int first = first_line.at(e.text);
    if (first != e.line) {
      out.warning(file.shown, pos, "list-line",
                  "'" + e.text + "' is listed again (line " + std::to_string(first) + "): one entry");
      continue;
    }
    if (kept.contains(e.text)) continue;
    if (i > 0 && e.text.find('.') == std::string::npos) {
      out.warning(file.shown, pos, "list-line", "'" + e.text + "' is dropped: every entry after the first needs a '.'");
      continue;
    }
    if (const std::optional<std::string> suffix = covering_entry(e.text, kept))
      out.warning(file.shown, pos, "list-line",
                  "'" + e.text + "' is covered by '" + *suffix + "' (line " + std::to_string(first_line.at(*suffix)) +
                      "), which matches every name that ends with it: this line adds nothing");
  }
  return stored;
}

}  // namespace lint
