#pragma once
// Helpers shared by the builder's readers, verifiers and command handlers.
#include <cstdint>

char *vesk_inner_strdup(const char *s);
char *vesk_inner_strndup(const char *s, uint64_t n);
int parse_long(const char *text, int64_t *out);
int parse_ulong(const char *text, uint64_t *out);
int32_t check_files_size(const char *rce_patterns_list, const char *susp_files_list, const char *black_urls_list,
                         const char *params_pattern_list, const char *rules);
