// The mksbins command from end to end. The rules that name a script are collected by script
// on the heap, one image is built per script (named by the SHA-256 of the script value),
// and the script list image maps each script value to its file's base name. Every image is
// written under a temporary name and restore-tested before it is renamed into place;
// whatever ends the command first leaves no temporary file behind.
#include "host_binfiles.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// SHA256_Init/Update/Final are deprecated in OpenSSL 3; they still give the same digest as
// the EVP interface, and keep the digest of the text and its zero byte in plain sight.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "brp_alloc.h"
#include "build_child.h"
#include "builder_helpers.h"
#include "detectors.h"
#include "durable_file.h"
#include "fatal.h"
#include "fp_rules.h"
#include "image.h"
#include "publish.h"
#include "sized_image.h"
#include "str_map.h"
#include "temporary_outputs.h"
#include "unaligned.h"
#include "vesk_build_config.h"
#include "yaml_scan.h"

namespace {

// The module takes only names of this form from the list (storage_files.h).
constexpr const char *BASE_NAME_PREFIX = VESK_SCRIPT_BASE_NAME_PREFIX;
constexpr std::size_t BASE_NAME_PREFIX_LENGTH = VESK_SCRIPT_BASE_NAME_PREFIX_LENGTH;
static_assert(BASE_NAME_PREFIX_LENGTH + 2 * SHA256_DIGEST_LENGTH == HOST_BASE_NAME_LENGTH);

constexpr BuildChildMessages CHILD_MESSAGES = {"[0161] Fork error", "[0175] Child exited with code",
                                               "[0176] Child terminated abnormally, signal"};

constexpr SizedImageMessages SCRIPT_LIST_MESSAGES = {
    {"[0162] Something wrong on initialization calculate size state", "[0165] Something wrong on initialization",
     "[0167] Something wrong on copy initialization"},
    "[0164] Something wrong on global data memory allocation",
    "[0169] Something wrong on bin creation",
};
// The list image's map record in each build: sizing region, buffer 1, buffer 2.
constexpr const char *SCRIPT_LIST_HEADER_FAILED[] = {"[0163] Something wrong on list allocation calculate size state",
                                                     "[0166] Something wrong on list allocation calculate size state",
                                                     "[0168] Something wrong on list allocation calculate size state"};

constexpr SizedImageMessages SCRIPT_RULES_MESSAGES = {
    {"[0170] Something wrong on initialization calculate size state", "[0172] Something wrong on initialization",
     "[0173] Something wrong on copy initialization"},
    "[0171] Something wrong on global data memory allocation",
    "[0174] Something wrong on bin creation",
};

// Value of the iterator's current entry: both working maps hold one 8-byte pointer.
template <class T>
T *pointer_value(const MapIter &iter) {
  return vesk::load_ptr<T>(map_value_(&iter), 0);
}

template <class T>
T *pointer_value(const MapRecord &map, const char *key) {
  void *value = map_get_(&map, key);
  return value ? vesk::load_ptr<T>(value, 0) : nullptr;
}

// Every image has one root slot, holding its root object.
void set_root(void *region, void *root, const char *file) {
  if (brp_make_pointers_table(region, 1) != 0) vesk_fatal("[0212] Something wrong on pointers table for %s", file);
  brp_set_pointer_to_number(region, 0, root);
}

// Script value -> in-region copy of its base name, in the name map's iteration order.
void fill_script_list(void *region, int stage, const StrMap &names, const char *file) {
  auto *list = static_cast<BrpMap *>(brp_calloc(region, 1, sizeof(BrpMap)));
  if (!list) vesk_fatal("%s", SCRIPT_LIST_HEADER_FAILED[stage]);
  MapIter iter = map_iter_();
  for (const char *script; (script = map_next_(&names, &iter));) {
    char *copy = brp_strdup(region, pointer_value<const char>(iter));
    // A list without this entry would hide the script's rules from the module.
    if (!copy) vesk_fatal("[0211] Something wrong on script list entry for %s", script);
    vesk::store_ptr<char>(list->scratch, 0, copy);
    if (brp_map_set_(region, list, script, list->scratch, sizeof(char *)) != 0)
      vesk_fatal("[0211] Something wrong on script list entry for %s", script);
  }
  set_root(region, list, file);
}

// The script's rules arrive latest first; inserting each copy at the front of the new
// list restores the order of the rules file.
void fill_script_rules(void *region, Rule *rules, const char *script, const char *file) {
  Rule *head = nullptr;
  for (Rule *rule = rules; rule; rule = rule->next) {
    Rule *copy = copy_rule(region, rule, 0);
    // Never write an image that silently lacks one of the script's rules.
    if (!copy) vesk_fatal("[0210] Something wrong on copy rules list to storage for %s", script);
    copy->next = head;
    head = copy;
  }
  set_root(region, head, file);
}

// Frees the base names, every collected rule and both maps.
void release_collection(StrMap &rules, StrMap &names) {
  MapIter iter = map_iter_();
  while (map_next_(&names, &iter)) std::free(pointer_value<char>(iter));
  map_deinit_(&names);
  iter = map_iter_();
  while (map_next_(&rules, &iter)) {
    for (Rule *rule = pointer_value<Rule>(iter); rule;) {
      Rule *next = rule->next;
      free_rule(rule);
      rule = next;
    }
  }
  map_deinit_(&rules);
}

// The name of a script's rule file, from its base name.
std::string rules_file_of(const char *base_name) { return std::string(base_name) + VESK_SCRIPT_RULES_IMAGE_EXT; }

void build_images(StrMap &rules, StrMap &names, const char *list_raw) {
  vesk_write_sized_image(list_raw, SCRIPT_LIST_MESSAGES,
                         [&](void *region, int stage) { fill_script_list(region, stage, names, list_raw); });

  MapIter iter = map_iter_();
  for (const char *script; (script = map_next_(&rules, &iter));) {
    Rule *script_rules = pointer_value<Rule>(iter);
    const std::string file = vesk_raw_name(rules_file_of(pointer_value<const char>(names, script)));
    vesk_write_sized_image(file.c_str(), SCRIPT_RULES_MESSAGES,
                           [&](void *region, int) { fill_script_rules(region, script_rules, script, file.c_str()); });
  }

  release_collection(rules, names);
}

// An image gets its final name only once it restores.
bool restores(const char *file) {
  void *restored = brp_restore_dump(file, VESK_SCRAMBLE_KEY);
  if (!restored) return false;
  std::free(restored);
  return true;
}

// The per-script rules of the rules file, by script; a file without any ends the command
// (successfully: there is nothing to build).
void collect_script_rules(const char *rules_file, StrMap &rules) {
  // Both readers below take the file from one scan.
  YamlHold held(rules_file);
  // The rules' "check_fp_list" ids name false-positive rules of the same file.
  make_fp_source_list(rules_file);
  make_detectors(rules_file, nullptr, &rules);
  if (rules.node_count == 0) {
    map_deinit_(&rules);
    std::fprintf(stderr, "[0160] No host scripts rules find\n");
    std::fflush(nullptr);
    std::exit(0);
  }
}

// Script -> its base name (a heap copy), for every script with rules.
void name_scripts(const StrMap &rules, StrMap &names) {
  MapIter iter = map_iter_();
  for (const char *script; (script = map_next_(&rules, &iter));) {
    char base_name[HOST_BASE_NAME_LENGTH + 1];
    host_script_base_name(script, base_name);
    char *copy = vesk_inner_strdup(base_name);
    if (!copy || map_set_(&names, script, &copy, sizeof copy) != 0)
      vesk_fatal("[0213] Something wrong on script name memory allocation for %s", script);
  }
}

// Calls f with the final name of every script's rule file, in the name map's order.
template <class F>
void for_each_rules_file(const StrMap &names, F &&f) {
  MapIter iter = map_iter_();
  while (map_next_(&names, &iter)) f(rules_file_of(pointer_value<const char>(iter)));
}

// Every image is checked before any takes its final name, so a bad one installs nothing.
void check_images(const StrMap &names, const char *list_raw) {
  if (!restores(list_raw)) vesk_fatal("[0177] Something wrong on restore test of %s", list_raw);
  for_each_rules_file(names, [](const std::string &final_name) {
    const std::string raw_name = vesk_raw_name(final_name);
    if (!restores(raw_name.c_str())) vesk_fatal("[0178] Something wrong on restore test of %s", raw_name.c_str());
  });
}

// The rule files first, the list last: the module reads rule files by the names the live
// list gives, so whatever moment a crash picks, the live list names only files that exist
// and are whole. Under the old list a rule file may already be the new one (its name is
// fixed by its script); the new list goes live only once every file it names is in place.
// A rule file left under its temporary name is missing for the module: not a success.
void publish_images(const StrMap &names, const char *list_raw) {
  for_each_rules_file(names, [](const std::string &final_name) {
    vesk_publish_output(vesk_raw_name(final_name).c_str(), final_name.c_str(), "[0214]");
  });
  // The renames of the rule files reach the disk before the list's.
  vesk_fsync_parent_directory(VESK_SCRIPT_LIST_IMAGE);
  vesk_publish_output(list_raw, VESK_SCRIPT_LIST_IMAGE, "[0203]");
  vesk_fsync_parent_directory(VESK_SCRIPT_LIST_IMAGE);
}

}  // namespace

void host_script_base_name(const char *script, char (&out)[HOST_BASE_NAME_LENGTH + 1]) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  // The terminating zero byte is part of the digested text.
  SHA256_Update(&ctx, script, std::strlen(script) + 1);
  SHA256_Final(digest, &ctx);

  static constexpr char HEX[] = "0123456789abcdef";
  std::memcpy(out, BASE_NAME_PREFIX, BASE_NAME_PREFIX_LENGTH);
  for (std::size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    out[BASE_NAME_PREFIX_LENGTH + 2 * i] = HEX[digest[i] >> 4];
    out[BASE_NAME_PREFIX_LENGTH + 2 * i + 1] = HEX[digest[i] & 0x0F];
  }
  out[HOST_BASE_NAME_LENGTH] = '\0';
}

int mk_host_binfiles(const char *rules_file) {
  StrMap rules{};
  collect_script_rules(rules_file, rules);
  StrMap names{};
  name_scripts(rules, names);

  // Whatever ends the command before its files are in place, no temporary file stays.
  const std::string list_raw_name = vesk_raw_name(VESK_SCRIPT_LIST_IMAGE);
  const char *list_raw = list_raw_name.c_str();
  vesk_hold_temporary_output(list_raw);
  for_each_rules_file(names, [](const std::string &final_name) {
    vesk_hold_temporary_output(vesk_raw_name(final_name).c_str());
  });

  vesk_build_in_child(CHILD_MESSAGES, [&] { build_images(rules, names, list_raw); });
  check_images(names, list_raw);
  publish_images(names, list_raw);
  release_collection(rules, names);
  return 0;
}
