#include "rule_patterns.h"

#include <pcre.h>

#include <cstdlib>
#include <cstring>

#include "yaml_scan.h"

namespace {

unsigned char *heap_copy(const void *source, std::size_t n) {
  auto *copy = static_cast<unsigned char *>(std::malloc(n));
  if (copy) std::memcpy(copy, source, n);
  return copy;
}

}  // namespace

int compile_pcre(const char *pattern, unsigned char **code, uint64_t *code_size, unsigned char **study,
                 uint64_t *study_size) {
  int result = -1;
  *code = nullptr;
  *study = nullptr;
  *code_size = 0;
  *study_size = 0;

  const char *error = nullptr;
  int error_offset = 0;
  pcre *re = pcre_compile(pattern, 0, &error, &error_offset, nullptr);
  if (!re) return -1;

  const char *study_error = nullptr;
  pcre_extra *extra = pcre_study(re, 0, &study_error);
  if (!study_error) {
    size_t size = 0;
    if (pcre_fullinfo(re, extra, PCRE_INFO_SIZE, &size) == 0) {
      *code_size = size;
      if (size > 0) *code = heap_copy(re, size);
      // The pattern did compile; a failed heap copy only leaves the block out.
      result = 1;
    }
    size_t ssize = 0;
    if (pcre_fullinfo(re, extra, PCRE_INFO_STUDYSIZE, &ssize) == 0) {
      *study_size = ssize;
      // The stored block is the head of the pcre_extra record itself; pcre_study allocates
      // the record and its study data in one block, so these bytes are always readable.
      if (ssize > 0 && extra) {
        *study = static_cast<unsigned char *>(std::malloc(ssize));
        if (*study) vesk_store_study_head(*study, extra, ssize);
      }
    }
    pcre_free_study(extra);
  }
  pcre_free(re);
  return result;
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
