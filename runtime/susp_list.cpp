/*
 * Stages file-name suffixes from text files in one process-wide linked list, then loads them into
 * a RevOrderedSet. Each line is normalised, tested against the entries already staged and appended
 * only if none of them is a suffix of it; staged entries that end with the new line are dropped
 * first. The list owns its nodes and their texts, and nothing here locks it. Several files can be
 * staged before the set is built from the list.
 */
#include "susp_list.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rev_ordered_set.h"

namespace {

// Lines are read in pieces of at most this many bytes minus one.
constexpr int kLineBuffer = 4096;

SuspFileNode *g_head = nullptr;
SuspFileNode *g_tail = nullptr;

constexpr bool is_name_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Frees the node and its text as well as unlinking it, so a caller walking the list must fetch
// next beforehand.
void unlink_node(SuspFileNode *n) {
  if (n->prev) n->prev->next = n->next;
  else g_head = n->next;
  if (n->next) n->next->prev = n->prev;
  else g_tail = n->prev;
  std::free(n->text);
  std::free(n);
}

void append_node(SuspFileNode *n) {
  n->next = nullptr;
  n->prev = g_tail;
  if (g_tail) g_tail->next = n;
  else g_head = n;
  g_tail = n;
}

// This list is only filled by the builder, so running out of memory ends the process like
// every other builder failure; the runtime library itself cannot use the builder's helpers.
[[noreturn]] void fail_node(const char *path) {
  std::fprintf(stderr, "[0003] Something wrong in preparing susp file list %s\n", path);
  std::exit(-1);
}

[[noreturn]] void fail_text(const char *path, const char *text) {
  std::fprintf(stderr, "[0004] Something wrong in preparing susp file list %s and %s\n", path, text);
  std::exit(-1);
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
}

// Returns 1 when a ends with b, comparing bytes from the end: "x.php" and ".php" give 1, the
// reverse order gives 0. Null or empty text never matches.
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
  // The walk goes on after a removal because one new entry can cover several: ".php" removes both
  // "a.php" and "b.php".
  SuspFileNode *n = g_head;
  while (n) {
    SuspFileNode *next = n->next;
    if (n->text != nullptr) {
      if (strstr_rev(n->text, text)) {
        unlink_node(n);  // the new entry covers this one (or equals it)
      } else if (strstr_rev(text, n->text)) {
        return 1;  // already covered
      }
    }
    n = next;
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
  // The extra byte moves the terminator too: "  a.php # x" is cut to "  a.php ", end is 7 and
  // begin 2, so 6 bytes move and leave "a.php".
  if (begin > 0) std::memmove(line, line + begin, end - begin + 1);
  return line;
}

void add_susp_file_to_list(const char *path) {
  if (path == nullptr || access(path, F_OK) != 0) return;
  std::FILE *f = std::fopen(path, "r");
  if (f == nullptr) return;
  char line[kLineBuffer] = {};
  while (std::fgets(line, kLineBuffer, f) != nullptr) {
    prepare_file_name(line);
    if (line[0] == '\0' || chek_susp_file_substring(line) == 1) continue;
    auto *n = static_cast<SuspFileNode *>(std::calloc(1, sizeof(SuspFileNode)));
    if (n == nullptr) {
      std::fclose(f);
      fail_node(path);
    }
    n->text = strdup(line);
    if (n->text == nullptr) {
      std::fclose(f);
      fail_text(path, line);
    }
    append_node(n);
  }
  std::fclose(f);
}

int read_rev_ordered_set_from_list(RevOrderedSet *set, void *region) {
  if (g_head == nullptr) return 0;
  int32_t count = 0;
  // The set is initialised for a fixed count, so the nodes are counted before the first insert.
  for (const SuspFileNode *n = g_head; n; n = n->next) ++count;
  if (vesk_initialize_rev_ordered_set(set, count, region) != 0) return -1;
  int result = 0;
  for (const SuspFileNode *n = g_head; n; n = n->next) {
    // A failed insert does not stop the loop; the remaining entries are still tried and the result
    // stays -1.
    if (vesk_rev_ordered_set_insert(set, n->text, static_cast<uint32_t>(std::strlen(n->text))) < 0) result = -1;
  }
  return result;
}

int read_rev_ordered_set_from_file(const char *path, RevOrderedSet *set, void *region) {
  // Clearing first keeps entries staged earlier out of this set, and discards them. An unreadable
  // file leaves the list empty, which yields 0 with the set untouched.
  free_susp_list();
  add_susp_file_to_list(path);
  const int result = read_rev_ordered_set_from_list(set, region);
  free_susp_list();
  return result;
}
