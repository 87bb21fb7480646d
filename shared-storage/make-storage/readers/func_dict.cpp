// The constant tables of the function dictionary and the parameter environment. The module
// reads them by position and id, so the properties it relies on (ids 0-57 and 255 each
// once, names distinct but for the two that return as category names, labels of the length
// their values are placed behind) are checked at compile time rather than trusted.
#include "func_dict.h"

#include <string_view>

// Ids follow positions up to "pcntl_exec"; after that they do not, and "exec" and "mail"
// reappear as category names with their own ids. A reader that stores name -> id keeps the
// later id for those two.
extern constexpr FuncDictEntry FuncDict[FUNC_DICT_ENTRIES + 1] = {
    {1, 0, "Reserved"},
    {1, 1, "AnyOp"},
    {1, 2, "BAD"},
    {1, 3, "file_get_contents"},
    {1, 4, "file_put_contents"},
    {1, 5, "curl_exec"},
    {1, 6, "fopen"},
    {1, 7, "fwrite"},
    {1, 8, "mysql_query"},
    {1, 9, "mail"},
    {1, 10, "include"},
    {1, 11, "include_once"},
    {1, 12, "require"},
    {1, 13, "require_once"},
    {1, 14, "curl_init"},
    {1, 15, "symlink"},
    {1, 16, "socket_connect"},
    {1, 17, "register_shutdown_function"},
    {1, 18, "register_tick_function"},
    {1, 19, "base64_decode"},
    {1, 20, "str_rot13"},
    {1, 21, "str_replace"},
    {1, 22, "gzinflate"},
    {1, 23, "assert"},
    {1, 24, "exec"},
    {1, 25, "passthru"},
    {1, 26, "gzdeflate"},
    {1, 27, "system"},
    {1, 28, "shell_exec"},
    {1, 29, "proc_open"},
    {1, 30, "popen"},
    {1, 31, "curl_multi_exec"},
    {1, 32, "parse_ini_file"},
    {1, 33, "show_source"},
    {1, 34, "eval"},
    {1, 35, "pcntl_exec"},
    {1, 255, "NoCommand"},
    {1, 36, "BadRCE"},
    {1, 37, "BadSuspicious"},
    {1, 38, "BadUrl"},
    {1, 39, "rawurldecode"},
    {1, 40, "preg_replace"},
    {1, 41, "trim"},
    {1, 42, "create_function"},
    {1, 43, "call_user_func"},
    {1, 44, "set_exception_handler"},
    {1, 45, "openssl_decrypt"},
    {1, 46, "strrev"},
    {1, 48, "obf_ops"},
    {1, 49, "string_ops"},
    {1, 50, "exec"},
    {1, 51, "file"},
    {1, 52, "url"},
    {1, 53, "mail"},
    {1, 54, "fsockopen"},
    {1, 55, "stream_socket_client"},
    {1, 56, "pfsockopen"},
    {1, 47, "gzuncompress"},
    {1, 57, "move_uploaded_file"},
    {0, 0, ""},
};

extern constexpr FuncParamEnvRecord FUNC_PARAM_ENV[FUNC_PARAM_ENV_RECORDS] = {
    {"PHPFP_A="}, {"PHPFP_B="}, {"PHPFP_C="}, {"PHPFP_D="}, {"PHPFP_E="},   {"PHPFP_F="},
    {"PHPFP_G="}, {"PHPFP_H="}, {"PHPFP_I="}, {"PHPFP_J="}, {"PHPFP_NAM="},
};

namespace {

// The properties the storage readers and the module rely on, checked at compile time.
constexpr bool dict_ids_are_a_permutation() {
  bool seen[256] = {};
  for (int i = 0; i < FUNC_DICT_ENTRIES; ++i) {
    if (FuncDict[i].used != 1 || FuncDict[i].name[0] == '\0') return false;
    if (seen[FuncDict[i].id]) return false;
    seen[FuncDict[i].id] = true;
  }
  for (int id = 0; id <= 57; ++id)
    if (!seen[id]) return false;
  return seen[255];
}
static_assert(dict_ids_are_a_permutation(), "ids 0-57 and 255 exactly once");
static_assert(FuncDict[FUNC_DICT_ENTRIES].used == 0, "end record");

constexpr int distinct_names() {
  int n = 0;
  for (int i = 0; i < FUNC_DICT_ENTRIES; ++i) {
    bool repeat = false;
    for (int j = 0; j < i; ++j)
      if (std::string_view(FuncDict[i].name) == std::string_view(FuncDict[j].name)) repeat = true;
    if (!repeat) ++n;
  }
  return n;
}
static_assert(distinct_names() == 57, "exec and mail appear twice");

constexpr bool param_env_labels_fit() {
  for (int i = 0; i < 10; ++i)
    if (std::string_view(FUNC_PARAM_ENV[i].text).size() != FUNC_PARAM_ENV_VALUE_OFFSET) return false;
  return std::string_view(FUNC_PARAM_ENV[10].text) == "PHPFP_NAM=";
}
static_assert(param_env_labels_fit());

}  // namespace
