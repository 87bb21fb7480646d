// The readers of the four function tables of the rules file, and the two old-format tables
// the builder derives. Build mode writes through the region family of maps; check mode
// reads the restored maps with the heap family, which works at any address, so one reader
// serves both the build and the self-test of a restored storage.
#include "function_tables.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "brp_alloc.h"
#include "builder_helpers.h"
#include "fatal.h"
#include "first_listings.h"
#include "func_dict.h"
#include "rules_vocabulary.h"
#include "str_map.h"
#include "yaml_scan.h"

namespace {

// In mode 0 the lookup goes through the region family, as every build does; in mode 1 the
// restored map is read with the heap family, which works at any address.
void *lookup(MapRecord *map, void *region, int32_t mode, const char *key) {
  map->found = mode == 0 ? brp_map_get_(region, map, key) : map_get_(map, key);
  return map->found;
}

}  // namespace

int make_transformators(const char *path, MapRecord *map, void *region, int32_t mode) {
  YamlRememberedKey prefix{};
  FirstListings listed;
  int result = 0;
  vesk_yaml_scan(path, {"[0084] Failed to initialize parser!", "[0085] Failed to open file!"},
                 [&](const YamlToken &token, YamlReaderState &state) {
                   switch (vesk_yaml_depth_tracked(token, state, SECTION_PREFFIX)) {
                     case YamlAct::section_key:
                       vesk_yaml_remember_key(prefix, token.text);
                       return YamlScanStep::go_on;
                     case YamlAct::value:
                       break;
                     default:
                       return YamlScanStep::go_on;
                   }
                   if (prefix.text[0] == '\0') return YamlScanStep::go_on;
                   auto *code = static_cast<const char *>(lookup(map, region, mode, token.text));
                   if (mode == 0) {
                     // A function listed under two prefixes keeps the first.
                     if (code) return YamlScanStep::go_on;
                     std::string value = std::string(prefix.text) + "s0";
                     if (brp_map_set_(region, map, token.text, value.c_str(), static_cast<int32_t>(value.size() + 1)) !=
                         0)
                       vesk_fatal("Something wrong on fields reading");
                     return YamlScanStep::go_on;
                   }
                   // Only the listing that the build kept is compared.
                   if (!listed.first(token.text)) return YamlScanStep::go_on;
                   if (code && code[0] != prefix.text[0]) {
                     result = 1;
                     return YamlScanStep::stop;
                   }
                   return YamlScanStep::go_on;
                 });
  return result;
}

int make_danger(const char *path, MapRecord *map, void *region, int32_t mode) {
  int result = 0;
  vesk_yaml_scan(path, {"[0114] Failed to initialize parser!", "[0115] Failed to open file!"},
                 [&](const YamlToken &token, YamlReaderState &state) {
                   if (vesk_yaml_depth_tracked(token, state, SECTION_DANGER) != YamlAct::value)
                     return YamlScanStep::go_on;
                   // Names that are not intercepted functions are ignored.
                   auto *code = static_cast<char *>(lookup(map, region, mode, token.text));
                   if (!code) return YamlScanStep::go_on;
                   if (mode == 0) {
                     code[1] = 'd';
                   } else if (code[1] != 'd') {
                     result = 1;
                     return YamlScanStep::stop;
                   }
                   return YamlScanStep::go_on;
                 });
  return result;
}

int make_writeloggers(const char *path, MapRecord *map, void *region, int32_t mode) {
  int result = 0;
  vesk_yaml_scan(path, {"[0116] Failed to initialize parser!", "[0117] Failed to open file!"},
                 [&](const YamlToken &token, YamlReaderState &state) {
                   if (vesk_yaml_block_closed(token, state, SECTION_WRITELOGGERS) != YamlAct::value)
                     return YamlScanStep::go_on;
                   void *found = lookup(map, region, mode, token.text);
                   if (mode == 0) {
                     if (!found) {
                       vesk::store<int32_t>(map->scratch, 1);
                       // Not checked: the sized builds always have room, so a set can fail
                       // only in the sizing pass, whose contents are discarded.
                       brp_map_set_(region, map, token.text, map->scratch, sizeof(int32_t));
                     }
                   } else if (!found) {
                     result = 1;
                     return YamlScanStep::stop;
                   }
                   return YamlScanStep::go_on;
                 });
  return result;
}

int make_signs(const char *path, void *signs_slot, void * /*region*/, int32_t mode) {
  int result = 0;
  vesk_yaml_scan(path, {"[0180] Failed to initialize parser!", "[0181] Failed to open file!"},
                 [&](const YamlToken &token, YamlReaderState &state) {
                   if (vesk_yaml_block_closed(token, state, SECTION_SIGNS) != YamlAct::value)
                     return YamlScanStep::go_on;
                   int64_t number = 0;
                   if (parse_long(token.text, &number) != 0) {
                     int err = errno;
                     vesk_fatal("[0200] Can't convert a %s signed long (Errno:%d, %s)", token.text, err,
                                std::strerror(err));
                   }
                   if (mode == 0)
                     vesk::store<int64_t>(signs_slot, number);
                   else if (vesk::load<int64_t>(signs_slot) != number)
                     result = 1;
                   // Only the first value of the section counts.
                   return YamlScanStep::stop;
                 });
  return result;
}

void make_old_format(MapRecord *old_format, MapRecord *old_convert, MapRecord *transformators, void *region) {
  // A name that the dictionary repeats keeps the id of its later entry.
  for (const FuncDictEntry *entry = FuncDict; entry->used; ++entry) {
    vesk::store<int32_t>(old_format->scratch, static_cast<int32_t>(entry->id));
    if (brp_map_set_(region, old_format, entry->name, old_format->scratch, sizeof(int32_t)) != 0)
      vesk_fatal("[0118] Something wrong on old format creation");
  }

  MapIter iter = map_iter_();
  while (const char *name = map_next_(transformators, &iter)) {
    auto *code = static_cast<const char *>(map_value_(&iter));
    if (!code) continue;
    const char prefix[2] = {code[0], '\0'};
    old_convert->found = brp_map_get_(region, old_convert, prefix);
    if (old_convert->found) continue;
    if (brp_map_set_(region, old_convert, prefix, name, static_cast<int32_t>(std::strlen(name) + 1)) != 0)
      vesk_fatal("[0119] Something wrong on old convert table");
  }
}
