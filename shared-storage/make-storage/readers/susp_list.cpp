// The suspicious-file staging list, and the index that keeps its suffix questions
// logarithmic. The list keeps the order in which entries were kept (the stored set is made
// from it in that order); the index holds each entry's reversed text, so both "does an
// entry cover this line" and "which entries does this line cover" are searches among
// neighbours. Invariant: no staged entry is a suffix of another.
#include "susp_list.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <new>
#include <string>
#include <string_view>

#include "fatal.h"
#include "file_handle.h"
#include "rev_ordered_set.h"

namespace {

// Lines are read in pieces of at most this many bytes minus one.
constexpr int LINE_BUFFER = 4096;

SuspFileNode *g_head = nullptr;
SuspFileNode *g_tail = nullptr;

// Every staged entry by its reversed text. An entry is a suffix of a text exactly when its
// reversed text is a prefix of the text's reversed one, so both questions of the entry
// test become searches in this order:
//  - the entries that a new text covers are those whose key begins with the text's key,
//    one run of neighbours starting at that key;
//  - an entry that covers the new text has a key that is a prefix of the text's key. Every
//    key between such a prefix and the text's key begins with the prefix, and no staged
//    entry covers another (the test below keeps it so), so that entry is the greatest key
//    not above the text's key.
std::map<std::string, SuspFileNode *> g_index;

constexpr bool is_name_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string reversed(std::string_view text) { return std::string(text.rbegin(), text.rend()); }

void unlink_node(SuspFileNode *n) {
  if (n->prev)
    n->prev->next = n->next;
  else
    g_head = n->next;
  if (n->next)
    n->next->prev = n->prev;
  else
    g_tail = n->prev;
  std::free(n->text);
  std::free(n);
}

void drop_entry(std::map<std::string, SuspFileNode *>::iterator entry) {
  unlink_node(entry->second);
  g_index.erase(entry);
}

void append_node(SuspFileNode *n) {
  n->next = nullptr;
  n->prev = g_tail;
  if (g_tail)
    g_tail->next = n;
  else
    g_head = n;
  g_tail = n;
}

}  // namespace

const SuspFileNode *susp_list_first() { return g_head; }

void free_susp_list() {
  SuspFileNode *n = g_head;
  while (n) {
    SuspFileNode *next = n->next;
    std::free(n->text);
    std::free(n);
    n = next;
  }
  g_head = nullptr;
  g_tail = nullptr;
  g_index.clear();
}

int strstr_rev(const char *a, const char *b) {
  if (a == nullptr || b == nullptr || *a == '\0' || *b == '\0') return 0;
  const std::size_t la = std::strlen(a);
  const std::size_t lb = std::strlen(b);
  if (lb > la) return 0;
  for (std::size_t i = 1; i <= lb; ++i) {
    if (a[la - i] != b[lb - i]) return 0;
  }
  return 1;
}

int chek_susp_file_substring(const char *text) {
  // The first entry is always kept, even without a '.', because the test below comes later.
  if (g_head == nullptr) return 0;
  if (std::strchr(text, '.') == nullptr) return 1;
  const std::string key = reversed(text);
  auto covered = g_index.lower_bound(key);
  if (covered != g_index.end() && covered->first == key) {
    // An equal entry is covered by the new text: it goes, and the text takes the later place.
    drop_entry(covered);
    return 0;
  }
  if (covered != g_index.begin()) {
    const std::string &before = std::prev(covered)->first;
    if (std::string_view(key).starts_with(before)) return 1;  // already covered
  }
  // The entries that end with the text, longer than it.
  while (covered != g_index.end() && std::string_view(covered->first).starts_with(key)) {
    auto next = std::next(covered);
    drop_entry(covered);
    covered = next;
  }
  return 0;
}

char *prepare_file_name(char *line) {
  if (char *hash = std::strchr(line, '#')) *hash = '\0';
  std::size_t end = std::strlen(line);
  while (end > 0 && is_name_blank(line[end - 1])) --end;
  line[end] = '\0';
  std::size_t begin = 0;
  while (begin < end && is_name_blank(line[begin])) ++begin;
  if (begin > 0) std::memmove(line, line + begin, end - begin + 1);
  return line;
}

void add_susp_file_to_list(const char *path) {
  if (path == nullptr || access(path, F_OK) != 0) return;
  vesk::FilePtr file(std::fopen(path, "r"));
  if (!file) return;
  char line[LINE_BUFFER] = {};
  while (std::fgets(line, LINE_BUFFER, file.get()) != nullptr) {
    prepare_file_name(line);
    if (line[0] == '\0') continue;
    try {
      if (chek_susp_file_substring(line) == 1) continue;
      auto slot = g_index.try_emplace(reversed(line), nullptr).first;
      auto *n = static_cast<SuspFileNode *>(std::calloc(1, sizeof(SuspFileNode)));
      if (n == nullptr) {
        g_index.erase(slot);
        vesk_fatal("[0003] Something wrong in preparing susp file list %s", path);
      }
      n->text = strdup(line);
      if (n->text == nullptr) {
        std::free(n);
        g_index.erase(slot);
        vesk_fatal("[0004] Something wrong in preparing susp file list %s and %s", path, line);
      }
      slot->second = n;
      append_node(n);
    } catch (const std::bad_alloc &) {
      vesk_fatal("[0003] Something wrong in preparing susp file list %s", path);
    }
  }
}

int read_rev_ordered_set_from_list(RevOrderedSet *set, void *region) {
  if (g_head == nullptr) return 0;
  int32_t count = 0;
  for (const SuspFileNode *n = g_head; n; n = n->next) ++count;
  if (vesk_initialize_rev_ordered_set(set, count, region) != 0) return -1;
  int result = 0;
  for (const SuspFileNode *n = g_head; n; n = n->next) {
    if (vesk_rev_ordered_set_insert(set, n->text, static_cast<uint32_t>(std::strlen(n->text))) < 0) result = -1;
  }
  return result;
}

int read_rev_ordered_set_from_file(const char *path, RevOrderedSet *set, void *region) {
  free_susp_list();
  add_susp_file_to_list(path);
  const int result = read_rev_ordered_set_from_list(set, region);
  free_susp_list();
  return result;
}
