#pragma once
// Test support of the check chain: stored-like records at odd addresses, and storages
// built by the tool and attached through an installation directory of the test's own.
#include <gtest/gtest.h>
#include <pcre.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "check_chain.h"
#include "rev_ordered_set.h"
#include "str_map.h"
#include "tool_runner.h"
#include "vesk_runtime.h"

namespace chain_test {

// Records laid out the way a region lays them out: every block starts one byte past an
// aligned address, so that any aligned access to a stored field shows under the sanitizer.
struct OddArena {
  std::vector<std::unique_ptr<unsigned char[]>> blocks;

  unsigned char *alloc(std::size_t n) {
    auto block = std::make_unique<unsigned char[]>(n + 1);
    std::memset(block.get(), 0, n + 1);
    unsigned char *p = block.get() + 1;
    blocks.push_back(std::move(block));
    return p;
  }
  template <class T>
  T *make() {
    return new (alloc(sizeof(T))) T{};
  }
  char *text(std::string_view s) {
    auto *p = reinterpret_cast<char *>(alloc(s.size() + 1));
    std::memcpy(p, s.data(), s.size());
    return p;
  }

  // A pattern compiled and studied as the builder stores it: a byte copy of the compiled
  // pattern and of the head of its study record.
  struct Blocks {
    unsigned char *code = nullptr;
    uint64_t code_size = 0;
    unsigned char *study = nullptr;
    uint64_t study_size = 0;
  };
  Blocks compile(const char *pattern) {
    Blocks b;
    const char *error = nullptr;
    int offset = 0;
    pcre *re = pcre_compile(pattern, 0, &error, &offset, nullptr);
    if (re == nullptr) return b;
    pcre_extra *extra = pcre_study(re, 0, &error);
    size_t size = 0, study_size = 0;
    pcre_fullinfo(re, extra, PCRE_INFO_SIZE, &size);
    pcre_fullinfo(re, extra, PCRE_INFO_STUDYSIZE, &study_size);
    b.code = alloc(size);
    std::memcpy(b.code, re, size);
    b.code_size = size;
    if (extra != nullptr && study_size > 0) {
      b.study = alloc(study_size);
      std::memcpy(b.study, extra, study_size);
      b.study_size = study_size;
    }
    pcre_free_study(extra);
    pcre_free(re);
    return b;
  }

  // A detector rule as the reader leaves it: action "no_action", nothing else set.
  Rule *rule(uint64_t id) {
    Rule *r = make<Rule>();
    r->id = id;
    r->action = RULE_ACTION_NO_ACTION;
    return r;
  }
  void detect_regex(Rule *r, const char *pattern) {
    const Blocks b = compile(pattern);
    r->detection_kind = DETECTION_REGEX;
    r->detection = text(pattern);
    r->detection_status = b.code ? 1 : -1;
    r->detection_code = b.code;
    r->detection_code_size = b.code_size;
    r->detection_study = b.study;
    r->detection_study_size = b.study_size;
  }
  void detect_literal(Rule *r, std::string_view literal) {
    r->detection_kind = DETECTION_LITERAL;
    r->detection_str = text(literal);
    r->detection_str_len = literal.size();
  }
  void detect_char(Rule *r, char c) {
    r->detection_kind = DETECTION_CHAR;
    r->detection_char = static_cast<unsigned char>(c);
  }
  void functions(Rule *r, std::initializer_list<const char *> names) {
    auto *m = make<MapRecord>();
    for (const char *name : names) {
      const int32_t one = 1;
      map_set_(m, name, &one, sizeof one);
    }
    maps.push_back(m);
    r->functions = m;
    r->has_functions = 1;
  }
  // A false-positive record; a pattern text beginning with "A" is stored uncompiled, as a
  // marker, unless compile_anyway.
  Rule *fp_record(const char *pattern, bool compile_anyway = false) {
    Rule *r = make<Rule>();
    r->detection = text(pattern);
    if (pattern[0] != 'A' || compile_anyway) {
      const Blocks b = compile(pattern);
      r->detection_status = b.code ? 1 : -1;
      r->detection_code = b.code;
      r->detection_study = b.study;
    }
    return r;
  }

  ~OddArena() {
    for (MapRecord *m : maps) map_deinit_(m);
    for (RevOrderedSet *s : sets) vesk_deallocated_rev_ordered_set(s);
  }
  std::vector<MapRecord *> maps;
  std::vector<RevOrderedSet *> sets;

  // An index of file names → lists of records (lists[i] for the i-th name as inserted).
  void fp_index(FpIndex *index, const std::vector<std::pair<const char *, std::vector<Rule *>>> &entries) {
    vesk_initialize_rev_ordered_set(&index->files, static_cast<int32_t>(entries.size()), nullptr);
    sets.push_back(&index->files);
    for (const auto &e : entries) vesk_rev_ordered_set_insert(&index->files, e.first, std::strlen(e.first));
    index->list_count = static_cast<int32_t>(entries.size());
    index->lists = alloc(entries.size() * sizeof(void *));
    for (const auto &e : entries) {
      const int32_t at = vesk_rev_ordered_find(&index->files, e.first, std::strlen(e.first));
      Rule *head = nullptr;
      for (auto it = e.second.rbegin(); it != e.second.rend(); ++it) {
        (*it)->next = head;
        head = *it;
      }
      vesk::store_ptr<Rule>(index->lists, static_cast<std::size_t>(at), head);
    }
  }
  void danger_files(Rule *r, std::initializer_list<const char *> names) {
    vesk_initialize_rev_ordered_set(&r->danger_files, static_cast<int32_t>(names.size()), nullptr);
    sets.push_back(&r->danger_files);
    for (const char *n : names) vesk_rev_ordered_set_insert(&r->danger_files, n, std::strlen(n));
    r->has_danger_files = 1;
  }
};

// The call being checked: its parameters replace those of the request context.
inline void set_params(std::initializer_list<std::string_view> params) {
  vesk_free_func_params_new();
  for (std::string_view p : params) vesk_add_func_param_value_add_new(p.data(), static_cast<int32_t>(p.size()));
}

// A request-context reset between tests: no script, no parameters, no RCE log mode, no
// counting.
inline void reset_request() {
  vesk_free_func_params_new();
  vesk_set_cur_php_fname(nullptr, nullptr, 1);
  vesk_reset_logger_rce();
  vesk_counter_saver_set_active(0, 0);
}

// An installation directory with a storage built by the tool from rules.yaml (and the
// list files given), optionally per-script rule files built from a second rules file,
// and a whitelist; attached for the lifetime of the object.
struct AttachedStorage {
  vesk_test::TempDir dir;
  std::filesystem::path install;
  int attach_rc = -1;

  struct Sources {
    std::string rules_yaml;
    std::vector<std::pair<std::string, std::string>> lists;           // file name → content
    std::string script_rules_yaml;                                    // empty: no per-script files
    std::string whitelist;                                            // raw file bytes; empty: none
    std::vector<std::pair<std::string, std::string>> app_whitelists;  // application id → bytes
    // Build without $VESK_TOOL_WRAPPER: a generated storage of thousands of rules takes
    // minutes under a memory checker and checks nothing in the tool that the small ones
    // do not.
    bool unwrapped_tool = false;
  };

  bool ok = false;  // built and attached

  explicit AttachedStorage(const Sources &s) { build(s); }

  void build(const Sources &s) {
    const auto src = dir.path / "src";
    install = dir.path / "install";
    std::filesystem::create_directories(src);
    std::filesystem::create_directories(install / "phptallow.compiled.rules");
    auto write = [](const std::filesystem::path &p, const std::string &content) {
      std::FILE *f = std::fopen(p.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fwrite(content.data(), 1, content.size(), f);
      std::fclose(f);
    };
    write(src / "rules.yaml", s.rules_yaml);
    for (const auto &[name, content] : s.lists) write(src / name, content);
    auto tool = [&](const std::vector<std::string> &args) {
      return s.unwrapped_tool ? vesk_test::run_program(src, VESK_TOOL_PATH, args) : vesk_test::run_tool(src, args);
    };
    const vesk_test::RunResult built = tool({"mkbin"});
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    std::filesystem::copy_file(src / ".rules", install / ".rules");
    write(install / ".vesk-lock", "");
    if (!s.script_rules_yaml.empty()) {
      write(src / "script_rules.yaml", s.script_rules_yaml);
      const vesk_test::RunResult per_script = tool({"mksbins", "script_rules.yaml"});
      ASSERT_EQ(per_script.status, 0) << per_script.out << per_script.err;
      for (const auto &entry : std::filesystem::directory_iterator(src)) {
        const std::string name = entry.path().filename().string();
        if (name == "autorules.slist" || (name.size() > 6 && name.ends_with(".srule")))
          std::filesystem::copy_file(entry.path(), install / "phptallow.compiled.rules" / name);
      }
    }
    if (!s.whitelist.empty()) write(install / "rules_whitelist", s.whitelist);
    if (!s.app_whitelists.empty()) std::filesystem::create_directories(install / "applications");
    for (const auto &[app, content] : s.app_whitelists)
      write(install / "applications" / (app + "_rules_whitelist"), content);
    ASSERT_EQ(vesk_set_install_dir(install.c_str()), 0);
    attach_rc = attach(nullptr);
    ASSERT_EQ(attach_rc, VESK_ATTACH_OK);
    ok = true;
  }
  // Attaches the storage again, reading the whitelist of the application given (null: the
  // default one).
  int attach(const char *app_id) {
    vesk_free_global_copy();
    const std::string image = (install / ".rules").string();
    const AttachOptions options{image.c_str(), app_id};
    return vesk_make_global_copy(&options);
  }
  ~AttachedStorage() {
    reset_request();
    vesk_free_global_copy();
    vesk_check_chain_index_release();
    vesk_set_install_dir(nullptr);
  }
  AttachedStorage(const AttachedStorage &) = delete;
  AttachedStorage &operator=(const AttachedStorage &) = delete;
};

// A version-4 whitelist file: records of (script name, rule ids).
inline std::string whitelist_v4(const std::vector<std::pair<std::string, std::vector<uint32_t>>> &records) {
  std::string out;
  auto put32 = [&](uint32_t v) { out.append(reinterpret_cast<const char *>(&v), 4); };
  put32(4);
  for (const auto &[name, ids] : records) {
    const auto length = static_cast<uint16_t>(name.size() + 1);
    out.append(reinterpret_cast<const char *>(&length), 2);
    out.append(name);
    out.push_back('\0');
    out.push_back(static_cast<char>(ids.size()));
    for (uint32_t id : ids) put32(id);
  }
  return out;
}

// The common head of the test rules files: the function classes (lower case, so that the
// marking of a call in the history shows), the groups of functions and the rule groups.
inline std::string rules_head(const std::string &fp_rules, const std::string &rule_groups) {
  return std::string(
             "preffix:\n"
             "  - e: [system, exec, shell_exec]\n"
             "  - i: [include, require]\n"
             "  - f: [fopen, file_put_contents, move_uploaded_file]\n"
             "  - m: [mail, fsockopen, stream_socket_client, socket_connect]\n"
             "  - o: [eval, assert]\n"
             "groups:\n"
             "  - shell: [system, exec, shell_exec]\n") +
         (fp_rules.empty() ? "" : "fp_rules:\n" + fp_rules) + "rules_group:\n" + rule_groups + "rules:\n";
}

}  // namespace chain_test
