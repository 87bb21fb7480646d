// The differential test's inputs: the committed bundle of recorded source directories, read
// and written in one line-based format whose sized parts are taken whole, and the mutants
// made from its seeds. The mutants come from a small generator of this file's own with a
// fixed seed per mutant, so the same edits are made on every machine and the recorded
// digests stay valid.
#include "differential_inputs.h"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "rules_generator.h"
#include "tool_runner.h"

namespace vesk_differential {

namespace fs = std::filesystem;

namespace {

// Reading compares this line whole, so changing it makes every bundle written with the earlier
// text unreadable.
constexpr const char *BUNDLE_HEADER = "vesk differential inputs 1\n";

// Reads the bundle line by line; sized parts are taken whole.
struct Cursor {
  // Only a reference is held, so the text must outlive the cursor.
  const std::string &text;
  std::size_t at = 0;

  bool done() const { return at >= text.size(); }
  // Returns the line without its newline and steps past it. The last line needs a newline too,
  // otherwise this throws.
  std::string line() {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) throw std::runtime_error("bundle: unterminated line");
    std::string l = text.substr(at, end - at);
    at = end + 1;
    return l;
  }
  std::string bytes(std::size_t n) {
    // A part takes n bytes plus a closing newline, which also exposes a wrong size. Since at never
    // passes the end of the text, the subtraction cannot wrap. Taking the part by count lets it
    // contain newlines or text that looks like a bundle line.
    if (text.size() - at < n + 1 || text[at + n] != '\n') throw std::runtime_error("bundle: short part");
    std::string b = text.substr(at, n);
    at += n + 1;
    return b;
  }
};

// "word rest" -> rest, when the line starts with the word and a blank.
bool take_word(const std::string &line, const std::string &word, std::string &rest) {
  // The blank is part of the comparison, so "arg 5" gives "5" while "args 5" does not match. On a
  // mismatch rest keeps its value, which lets the caller try one word after another.
  if (line.compare(0, word.size() + 1, word + " ") != 0) return false;
  rest = line.substr(word.size() + 1);
  return true;
}

// A small generator of its own, so that the mutants are the same wherever they are made.
struct SplitMix {
  uint64_t state;
  uint64_t next() {
    // Unsigned 64-bit arithmetic wraps by definition, so the sequence depends on the starting
    // state alone and not on the platform.
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1. For n of 0 it returns 0 without drawing, so the generator does not advance.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
  template <class T, std::size_t N>
  const T &pick(const T (&items)[N]) {
    // The array length is the modulus, so adding, removing or reordering table items changes which
    // ones later mutants get and makes their recorded digests stale.
    return items[below(N)];
  }
};

// Bytes and snippets that mean something to YAML or to the readers.
constexpr char INTERESTING_BYTES[] = {':', '-', ' ', '\t', '"', '\'', '[', ']', '{',  '}',  ',', '#', '\n',
                                      '*', '&', '!', '|',  '>', '%',  '@', '`', '\\', '\0', 'a', '0', '\r'};
constexpr const char *SNIPPETS[] = {"- ",   ": ", "\n  ",  "\n- ",   "r:(",         "s:",     "c:",
                                    "yes",  "no", "0x",    "-1",     "99999999999", ", ",     "[",
                                    "]",    "{",  "}",     "'",      "\"",          "\\x",    "\xff",
                                    "\xc3", "#",  "rule:", "rules:", "fp_rule:",    "group:", "- rule:\n      id: 7\n"};
constexpr const char *VALUES[] = {"",
                                  "0",
                                  "-1",
                                  "2147483648",
                                  "0x10",
                                  "010",
                                  "yes",
                                  "no",
                                  "true",
                                  "r:(",
                                  "r:a",
                                  "s:",
                                  "c:",
                                  "x",
                                  "[a, b]",
                                  "{a: b}",
                                  "'quoted'",
                                  "\"esc\\x41\"",
                                  "a,,b",
                                  " , ",
                                  "*",
                                  "&anchor",
                                  "!tag",
                                  "|",
                                  ">",
                                  "r:^\\d+$",
                                  "index.php",
                                  "LOG",
                                  "BLOCK",
                                  "KILL",
                                  "1, 2",
                                  "fpa_negative",
                                  "system, eval"};

// Each line keeps its newline, and an unterminated last line stays as it is: "a\nb" becomes "a\n"
// and "b". Joining the lines therefore gives back the exact text.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at + 1));
    at = end + 1;
  }
  return lines;
}

// No newline is added between lines. After a swap of "a\n" and "b" the result is "ba\n", so an
// unterminated last line can run into its neighbour.
std::string joined(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &l : lines) text += l;
  return text;
}

// One edit of a text.
void edit(std::string &text, SplitMix &rng) {
  std::vector<std::string> lines = lines_of(text);
  const std::size_t n = lines.size();
  // The case numbers and the order of draws inside each case are part of the recorded results;
  // changing either produces different mutants from the same seed.
  switch (rng.below(9)) {
    case 0:  // delete a line
      if (n) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(rng.below(n)));
      text = joined(lines);
      return;
    case 1:  // duplicate a line
      if (n) {
        const std::size_t i = rng.below(n);
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i), lines[i]);
      }
      text = joined(lines);
      return;
    case 2:  // swap a line with the next
      if (n >= 2) {
        // Drawing below n - 1 keeps i + 1 inside the vector.
        const std::size_t i = rng.below(n - 1);
        std::swap(lines[i], lines[i + 1]);
      }
      text = joined(lines);
      return;
    case 3:  // one byte replaced
      if (!text.empty()) {
        const std::size_t at = rng.below(text.size());
        text[at] = rng.pick(INTERESTING_BYTES);
      }
      return;
    case 4: {  // a snippet inserted
      // The extra position allows an insertion at the very end and also works for an empty text.
      const std::size_t at = rng.below(text.size() + 1);
      text.insert(at, rng.pick(SNIPPETS));
      return;
    }
    case 5:  // cut short
      // The new length is between 0 and the present size, so the text is never padded.
      text.resize(rng.below(text.size() + 1));
      return;
    case 6:  // a line indented differently
      if (n) {
        std::string &l = lines[rng.below(n)];
        switch (rng.below(3)) {
          case 0:
            l.insert(0, "  ");
            break;
          case 1:
            l.insert(0, "\t");
            break;
          default: {
            // Removes at most two leading blanks, the same amount the first case adds. Tabs do not
            // count, and a line without leading blanks stays unchanged.
            std::size_t blanks = 0;
            while (blanks < 2 && blanks < l.size() && l[blanks] == ' ') ++blanks;
            l.erase(0, blanks);
          }
        }
      }
      text = joined(lines);
      return;
    case 7: {  // a value replaced
      std::vector<std::size_t> keyed;
      for (std::size_t i = 0; i < n; ++i)
        if (lines[i].find(": ") != std::string::npos) keyed.push_back(i);
      if (keyed.empty()) return;
      std::string &l = lines[keyed[rng.below(keyed.size())]];
      const std::string value = rng.pick(VALUES);
      // Everything after the first ": " goes, including the newline, which is then put back. With
      // the value 0x10, "id: 7\n" becomes "id: 0x10\n".
      l = l.substr(0, l.find(": ") + 2) + value + "\n";
      text = joined(lines);
      return;
    }
    default:  // a line copied elsewhere
      if (n) {
        // The line is copied before the insertion, and the position may equal n, which appends it.
        const std::string copied = lines[rng.below(n)];
        const std::size_t at = rng.below(n + 1);
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), copied);
      }
      text = joined(lines);
      return;
  }
}

// The rules file of an input: the one `mksbins` names, or "rules.yaml".
std::string rules_file_of(const SourceDir &input) {
  if (input.args.size() >= 2 && input.args[0] == "mksbins") return input.args[1];
  return "rules.yaml";
}

}  // namespace

std::vector<SourceDir> read_bundle(const fs::path &bundle) {
  const std::string text = vesk_test::slurp(bundle);
  Cursor c{text};
  // line() strips the newline that the header constant includes, so it is added again for the
  // comparison.
  if (c.line() + "\n" != BUNDLE_HEADER) throw std::runtime_error("bundle: unknown header");
  std::vector<SourceDir> inputs;
  while (!c.done()) {
    std::string rest;
    const std::string l = c.line();
    if (take_word(l, "input", rest)) {
      // Later arg, dir and file lines attach to the input added last. Testing this word first, and
      // then for an empty list, guarantees that back() has an element.
      inputs.push_back({rest, {}, {}});
    } else if (inputs.empty()) {
      throw std::runtime_error("bundle: part outside an input");
    } else if (take_word(l, "arg", rest)) {
      inputs.back().args.push_back(c.bytes(std::stoul(rest)));
    } else if (take_word(l, "dir", rest)) {
      inputs.back().entries.push_back({rest, true, {}});
    } else if (take_word(l, "file", rest)) {
      // The size follows the last blank, so paths may contain blanks: "file a b.txt 12" gives the
      // path "a b.txt" and 12 bytes.
      const std::size_t blank = rest.rfind(' ');
      const std::size_t size = std::stoul(rest.substr(blank + 1));
      inputs.back().entries.push_back({rest.substr(0, blank), false, c.bytes(size)});
    } else {
      throw std::runtime_error("bundle: unknown line " + l);
    }
  }
  return inputs;
}

void write_bundle(const fs::path &bundle, const std::vector<SourceDir> &inputs) {
  // Binary mode prevents newline translation, which would make the written sizes wrong. Names and
  // paths are written without a size, so they must not contain a newline.
  std::ofstream out(bundle, std::ios::binary);
  out << BUNDLE_HEADER;
  for (const SourceDir &input : inputs) {
    out << "input " << input.name << "\n";
    for (const std::string &a : input.args) out << "arg " << a.size() << "\n" << a << "\n";
    for (const Entry &e : input.entries) {
      if (e.directory)
        out << "dir " << e.path << "\n";
      else
        out << "file " << e.path << " " << e.content.size() << "\n" << e.content << "\n";
    }
  }
}

SourceDir read_directory(const std::string &name, const fs::path &dir, std::vector<std::string> args) {
  SourceDir input{name, std::move(args), {}};
  for (const fs::directory_entry &e : fs::recursive_directory_iterator(dir)) {
    const std::string path = fs::relative(e.path(), dir).generic_string();
    // is_directory and is_regular_file follow symbolic links, hence the separate check. Links and
    // special files are left out of the input.
    if (e.is_directory() && !e.is_symlink())
      input.entries.push_back({path, true, {}});
    else if (e.is_regular_file() && !e.is_symlink())
      input.entries.push_back({path, false, vesk_test::slurp(e.path())});
  }
  // Directory iteration has no specified order, and the digest depends on the order of entries.
  // Sorting by path fixes it and puts "a" before "a/b".
  std::sort(input.entries.begin(), input.entries.end(), [](const Entry &a, const Entry &b) { return a.path < b.path; });
  return input;
}

void materialise(const SourceDir &input, const fs::path &dir) {
  for (const Entry &e : input.entries) {
    const fs::path p = dir / e.path;
    if (e.directory) {
      fs::create_directories(p);
      continue;
    }
    // Creating the parent here lets a file be written even when no entry names its directory; an
    // existing directory is no error.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << e.content;
  }
}

std::string sha256_hex(const std::string &bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte comes first, so 0x3c gives "3c"; the 32 bytes of SHA-256 give 64
    // digits.
    hex += HEX[digest[i] >> 4];
    hex += HEX[digest[i] & 15];
  }
  return hex;
}

std::string sources_digest(const SourceDir &input) {
  // Each part goes in with its length, so that no two different inputs read alike.
  std::string parts;
  // For the argument mkbin this appends "9:arg mkbin". The input's name is not added, so renaming
  // an input keeps its digest.
  auto add = [&parts](const std::string &part) { parts += std::to_string(part.size()) + ":" + part; };
  for (const std::string &a : input.args) add("arg " + a);
  for (const Entry &e : input.entries) add((e.directory ? "dir " : "file ") + e.path + "\n" + e.content);
  return sha256_hex(parts);
}

SourceDir generated_input(int rules) {
  vesk_test::TempDir dir;
  vesk_rules_gen::generate(dir.path, rules, vesk_rules_gen::default_lines(rules));
  // The entries hold the file contents themselves, so the result does not need the temporary
  // directory after the return.
  return read_directory("generated/" + std::to_string(rules), dir.path, {"mkbin"});
}

SourceDir mutant_input(const std::vector<SourceDir> &seeds, int number) {
  // Numbers beyond the seed count start again at the first seed: with 150 seeds, number 151 uses
  // seed 1. The list must not be empty.
  const SourceDir &seed = seeds[static_cast<std::size_t>(number) % seeds.size()];
  char name[32];
  std::snprintf(name, sizeof name, "mutant/%03d", number);
  SourceDir m{name, seed.args, seed.entries};
  // The state starts from the number alone, so each mutant can be made by itself, in any order,
  // with the same edits.
  SplitMix rng{0x5EED0000ull + static_cast<uint64_t>(number)};
  // Mostly the rules file; now and then a list file of the seed.
  std::vector<Entry *> lists;
  // These pointers lead into m.entries. They stay valid because the edits change only contents and
  // never add or remove entries.
  Entry *rules = nullptr;
  for (Entry &e : m.entries) {
    if (e.directory) continue;
    if (e.path == rules_file_of(m))
      rules = &e;
    else
      lists.push_back(&e);
  }
  const int edits = 1 + static_cast<int>(rng.below(3));
  for (int i = 0; i < edits; ++i) {
    Entry *target = rules;
    // Without a rules file a list file is always chosen, and the one-in-eight draw is skipped.
    // Without list files the rules file stays the target; with neither, nothing is edited.
    if ((!target || rng.below(8) == 0) && !lists.empty()) target = lists[rng.below(lists.size())];
    if (target) edit(target->content, rng);
  }
  return m;
}

}  // namespace vesk_differential
