// The process's one compile of each pattern text, and the encodings of a rule's words.
// Patterns are compiled into zeroed memory because the library leaves some bytes of a
// compiled pattern unwritten and those bytes are stored: so a pattern's stored bytes depend
// on its text alone, in every build. A text that several rules, or both builds of an image,
// use is compiled once.
#include "rule_patterns.h"

#include <pcre.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>

#include "yaml_scan.h"

namespace {

// The compiled patterns by text, and the bytes they hold.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
std::unordered_map<std::string, StudiedPattern, TextHash, std::equal_to<>> studied;
std::size_t studied_bytes = 0;

// PCRE leaves some bytes of a compiled pattern unwritten (the tail of a pattern with a named
// back reference, for one), and those bytes are stored: compiled into zeroed memory, a
// pattern's stored bytes depend on its text alone, build after build.
void *zeroed_block(size_t size) { return std::calloc(1, size); }

struct ZeroedCompileMemory {
  void *(*saved)(size_t) = pcre_malloc;
  ZeroedCompileMemory() { pcre_malloc = zeroed_block; }
  ~ZeroedCompileMemory() { pcre_malloc = saved; }
  ZeroedCompileMemory(const ZeroedCompileMemory &) = delete;
  ZeroedCompileMemory &operator=(const ZeroedCompileMemory &) = delete;
};

StudiedPattern compile_and_study(const char *pattern) {
  StudiedPattern p;
  const char *error = nullptr;
  int error_offset = 0;
  const ZeroedCompileMemory zeroed;
  pcre *re = pcre_compile(pattern, 0, &error, &error_offset, nullptr);
  if (!re) return p;
  const char *study_error = nullptr;
  pcre_extra *extra = pcre_study(re, 0, &study_error);
  // The two sizes of a pattern that just compiled are always there: the queries fail only
  // for a block that is not a compiled pattern.
  size_t size = 0;
  size_t ssize = 0;
  if (!study_error && pcre_fullinfo(re, extra, PCRE_INFO_SIZE, &size) == 0 &&
      pcre_fullinfo(re, extra, PCRE_INFO_STUDYSIZE, &ssize) == 0) {
    p.compiled = true;
    p.code.assign(reinterpret_cast<const unsigned char *>(re), reinterpret_cast<const unsigned char *>(re) + size);
    p.study_size = ssize;
    // The stored block is the head of the pcre_extra record itself; pcre_study allocates
    // the record and its study data in one block, so these bytes are always readable.
    if (ssize > 0 && extra) {
      p.study.resize(ssize);
      vesk_store_study_head(p.study.data(), extra, ssize);
    }
  }
  pcre_free_study(extra);
  pcre_free(re);
  return p;
}

unsigned char *heap_copy(const std::vector<unsigned char> &bytes) {
  if (bytes.empty()) return nullptr;
  auto *copy = static_cast<unsigned char *>(std::malloc(bytes.size()));
  if (copy) std::memcpy(copy, bytes.data(), bytes.size());
  return copy;
}

}  // namespace

const StudiedPattern &vesk_studied_pattern(const char *pattern) {
  const std::string_view text(pattern);
  auto found = studied.find(text);
  if (found != studied.end()) return found->second;
  StudiedPattern p = compile_and_study(pattern);
  const std::size_t bytes = text.size() + p.code.size() + p.study.size();
  if (studied_bytes + bytes > VESK_STUDIED_PATTERNS_MAX) {
    studied.clear();
    studied_bytes = 0;
  }
  studied_bytes += bytes;
  return studied.emplace(std::string(text), std::move(p)).first->second;
}

int compile_pcre(const char *pattern, unsigned char **code, uint64_t *code_size, unsigned char **study,
                 uint64_t *study_size) {
  *code = nullptr;
  *study = nullptr;
  *code_size = 0;
  *study_size = 0;
  const StudiedPattern &p = vesk_studied_pattern(pattern);
  if (!p.compiled) return -1;
  // The pattern did compile; a failed heap copy only leaves a block out.
  *code_size = p.code.size();
  *code = heap_copy(p.code);
  *study_size = p.study_size;
  *study = heap_copy(p.study);
  return 1;
}

void vesk_store_study_head(void *destination, const void *extra, std::size_t study_size) {
  std::memset(destination, 0, study_size);
  const std::size_t flags = sizeof(static_cast<const pcre_extra *>(nullptr)->flags);
  std::memcpy(destination, extra, study_size < flags ? study_size : flags);
}

CompiledPattern vesk_compile_pattern(const char *pattern) {
  CompiledPattern c{};
  c.status = compile_pcre(pattern, &c.code, &c.code_size, &c.study, &c.study_size);
  return c;
}

int vesk_exec_stored_pattern(unsigned char *code, unsigned char *study, const char *subject, std::size_t length) {
  if (!code) return PCRE_ERROR_NULL;
  auto *re = reinterpret_cast<pcre *>(code);
  auto *extra = reinterpret_cast<pcre_extra *>(study);
  pcre_pattern_to_host_byte_order(re, extra, nullptr);
  int ovector[30];
  return pcre_exec(re, extra, subject, static_cast<int>(length), 0, PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ovector,
                   30);
}

int32_t vesk_rule_action_of(const char *value) {
  if (!value) return RULE_ACTION_NO_ACTION;
  const std::string_view text(value);
  for (const RuleActionWord &a : RULE_ACTION_WORDS)
    if (text.find(a.word) != std::string_view::npos) return a.code;
  return RULE_ACTION_NO_ACTION;
}

uint32_t vesk_rule_target_bit(const char *item) {
  if (!item) return 0;
  std::string_view w(item);
  for (const RuleTargetWord &t : RULE_TARGET_WORDS)
    if (t.word == w) return t.bit;
  return 0;
}

int64_t vesk_rule_target_of(const char *value) {
  uint32_t bits = 0;
  int n = vesk_yaml_split_list(value, [&](const char *item) { bits |= vesk_rule_target_bit(item); });
  if (n < 0) return -1;
  return bits;
}
