// Writes version-2 pattern database files into a directory, as the pattern database
// fuzzer's seed corpus, laid out by the tests' own producer.
#include <cstdio>
#include <string>

#include "fixture_writer.h"

namespace {

// The one is 64 bits wide before the shift, so n may run from 0 to 63; a plain int would overflow
// at 31. bit(5) is 0x20.
uint64_t bit(int n) { return uint64_t{1} << n; }

pdfix::FileLayout small_file() {
  pdfix::FileLayout layout;
  layout.initial = {bit(1)};
  layout.exclude = {{1, "^/etc/"}};
  layout.domain = {{1, "^evil\\.com$"}};
  layout.confirms = {{20, "abc"}};
  pdfix::Entry e{.name = "system", .category = 'E', .flags = 0x4};
  e.text = {{5, "abc"}};
  e.exclusions = {{6, {bit(30)}}};
  // Rule 7 requires bit 5, the number that the entry's text pattern "abc" carries, so the two must
  // change together.
  e.rules = {{.id = 7, .description = "seven", .required = {bit(5)}}};
  layout.entries = {e};
  layout.start = pdfix::Entry{.name = "<start>"};
  // The entry has to be assigned first, since -> reaches into it.
  layout.start->rules = {{.id = 9}};
  return layout;
}

// Every flag of an entry, confirmations, two words, groups and the fopen entry.
pdfix::FileLayout rich_file() {
  pdfix::FileLayout layout;
  // With two words, every mask written out below lists two values, a zero standing for a word with
  // no bit set.
  layout.words = 2;
  layout.confirm_base = 100;
  layout.initial = {bit(1) | bit(8) | bit(9) | bit(12), bit(3)};
  layout.exclude = {{1, "^/etc/"}, {2, "shadow"}};
  layout.domain = {{1, "^evil\\.com$"}};
  layout.confirms = {{21, "q+xyz"}, {22, "hello", true}, {23, "w"}, {24, "k", false, true}};
  layout.groups = {pdfix::Group{.group_id = 1, .enabled = 1}, pdfix::Group{.group_id = 2, .enabled = 0}};
  pdfix::Entry e{.name = "eval", .category = 'E', .flags = 0x7fff};
  // Numbers 100 and 101 begin at confirm_base; their texts "q" and "h" are the first letters of
  // the first two confirms, "q+xyz" and "hello".
  e.text = {{5, "base64"}, {100, "q"}, {101, "h"}};
  e.params = {{40, "passwd"}};
  e.script = {{41, "index"}};
  e.first_param = {{42, "^/"}};
  e.second_param = {{43, "^r"}};
  e.exclusions = {{6, {bit(30), 0}}, {7, {0, bit(2)}}};
  // The rules differ in the word they test: rule 7 needs bits 13 and 14 of the first (0x6000),
  // rule 8 only bit 3 of the second.
  e.rules = {{.id = 80001, .action = 1, .level = 2, .group = 0, .description = "one", .required = {bit(5), 0}},
             {.id = 7, .action = 4, .group = 1, .required = {bit(13) | bit(14), 0}},
             {.id = 8, .group = -1, .required = {0, bit(3)}}};
  layout.entries = {e, pdfix::Entry{.name = "mail", .category = 'M', .flags = 0x801}};
  layout.fopen = pdfix::Entry{.name = "fopen", .category = 'F', .flags = 0x1000};
  layout.fopen->rules = {{.id = 90000, .required = {bit(12), 0}}};
  layout.start = pdfix::Entry{.name = "<start>", .flags = 0x10};
  layout.start->script = {{44, "index\\.php$"}};
  layout.start->rules = {{.id = 9, .required = {0, 0}}};
  return layout;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s corpus_dir\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  pdfix::write_file(dir + "/small", pdfix::build(small_file()));
  pdfix::write_file(dir + "/rich", pdfix::build(rich_file()));
  // Starting from small_file() again makes this seed's layout differ from "small" in the one
  // setting changed next.
  pdfix::FileLayout no_list = small_file();
  no_list.list_databases = false;
  pdfix::write_file(dir + "/no-list", pdfix::build(no_list));
  return 0;
}
