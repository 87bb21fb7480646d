// The fast parameter checks and the domain extraction the module shares with them. They run
// on hooked calls before any rule, so they read the request's parameters in place, extract
// each domain into a fixed buffer on the stack and allocate nothing; a hit only marks the
// call's code (its first character in upper case) for the caller to act on.
#include "param_checks.h"

#include <cstring>
#include <string_view>

#include "ascii.h"
#include "attach.h"
#include "pattern_match.h"
#include "request_context.h"
#include "str_map.h"

namespace {

constexpr int32_t MIN_RCE_PARAM = 2;
constexpr int32_t MIN_URL_PARAM = 5;
// Texts this short are no URL with a scheme or a "www." in front; they are copied as
// they are.
constexpr std::size_t SHORT_TEXT = 3;

void copy_cut(const char *text, std::size_t length, char *output, std::size_t size) {
  const std::size_t n = length < size - 1 ? length : size - 1;
  std::memcpy(output, text, n);
  output[n] = '\0';
}

}  // namespace

int vesk_fast_bad_syscall_detection_files(const void *, const RcePattern *first) {
  if (first == nullptr) return 0;
  int32_t index = 0, length = 0;
  while (const char *param = vesk_get_params_new(&index, &length)) {
    if (length < MIN_RCE_PARAM) continue;
    for (const RcePattern *p = first; p != nullptr; p = p->next) {
      if (p->status <= 0) continue;
      if (!vesk_stored_match_anchored(p->code, p->study, p->pattern, param, static_cast<std::size_t>(length))) continue;
      if (p->log_mode == 1) vesk_set_logger_rce();
      return 1;
    }
  }
  return 0;
}

int vesk_fast_bad_syscall_detection_by_map_domain(const void *, const MapRecord *map) {
  if (map == nullptr) return 0;
  int32_t index = 0, length = 0;
  while (const char *param = vesk_get_params_new(&index, &length)) {
    if (length < MIN_URL_PARAM) continue;
    char domain[VESK_DOMAIN_BUFFER_SIZE] = {};
    vesk_extract_domain_name(param, domain, sizeof domain);
    if (map_get_(map, domain) != nullptr) return 1;
  }
  return 0;
}

extern "C" {

void vesk_extract_domain_name(const char *url, char *output, std::size_t size) {
  if (output == nullptr || size == 0) return;
  output[0] = '\0';
  if (url == nullptr || url[0] == '\0') return;
  std::string_view rest(url);
  if (rest.size() <= SHORT_TEXT) return copy_cut(rest.data(), rest.size(), output, size);
  if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  if (rest.size() <= SHORT_TEXT) return copy_cut(rest.data(), rest.size(), output, size);
  if (rest.starts_with("www.")) rest.remove_prefix(4);
  const std::size_t end = rest.find_first_of(":/");
  copy_cut(rest.data(), end == std::string_view::npos ? rest.size() : end, output, size);
}

void vesk_param_check(char *code, const void *, int flags) {
  if (code == nullptr || flags == 0) return;
  GlobalData *root = vesk_get_global_data();
  const bool hit = ((flags & VESK_LIST_RCE_PATTERNS) &&
                    vesk_fast_bad_syscall_detection_files(nullptr, root ? root->rce_patterns : nullptr)) ||
                   ((flags & VESK_LIST_BLACK_URLS) &&
                    vesk_fast_bad_syscall_detection_by_map_domain(nullptr, vesk_attached_black_urls()));
  if (hit) code[0] = vesk::ascii_upper(code[0]);
}

int vesk_check_open_read(const char *function_name, const void *, int kind, int32_t rule_id) {
  if (kind != VESK_KIND_COMMON || rule_id <= 79999 || rule_id >= 120000 || function_name == nullptr) return 0;
  const std::string_view name(function_name);
  if (name == "file_get_contents") return 1;
  if (name != "fopen" || vesk_get_params_new_numb() < 2) return 0;
  int32_t index = 1, length = 0;
  const char *mode = vesk_get_params_index_new(&index, &length);
  if (mode == nullptr || length < 1 || length > 2) return 0;
  if (mode[0] != 'r' && mode[0] != 'R') return 0;
  return (length == 1 || mode[1] != '+') ? 1 : 0;
}

}  // extern "C"
