// Per-script rules: the script list and the rule files written by `mksbins`, looked up by
// script name with the two memos and the cache.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "attach_support.h"
#include "brp_alloc.h"
#include "built_image.h"
#include "image.h"
#include "mmap_dump.h"
#include "rule_records.h"
#include "rules_sources.h"
#include "script_rules.h"
#include "str_map.h"
#include "unaligned.h"
#include "vesk_build_config.h"
#include "vesk_runtime.h"

namespace {

using namespace attach_test;

constexpr const char *INDEX = "/srv/index.php";
constexpr const char *BROKEN = "/srv/broken.php";

std::string script_rule(int id, const std::string &script) {
  return vesk_test::script_rule(id, script, "rule " + std::to_string(id), "r:abc" + std::to_string(id));
}

// The files of `mksbins` for three scripts, built once.
const fs::path &per_script_files() {
  static TempDir dir;
  static bool built = false;
  if (!built) {
    dir.write("r.yaml", "rules:\n" + script_rule(1, INDEX) + script_rule(2, INDEX) + script_rule(3, "*") +
                            script_rule(4, BROKEN) + script_rule(5, ""));
    const auto r = run_tool(dir.path, {"mksbins", "r.yaml"});
    if (r.status != 0) {
      std::fprintf(stderr, "mksbins failed (%d): %s%s\n", r.status, r.out.c_str(), r.err.c_str());
      std::abort();
    }
    fs::remove(dir / "r.yaml");
    built = true;
  }
  return dir.path;
}

struct ScriptDir : InstallDir {
  fs::path scripts = path / VESK_SCRIPT_RULES_DIR;
  ScriptDir() {
    for (const auto &entry : fs::directory_iterator(per_script_files()))
      fs::copy_file(entry.path(), scripts / entry.path().filename());
  }
  ~ScriptDir() { vesk_free_script_rules(); }
  // Base name of a script's rule file, from the open list.
  static std::string base_of(const char *script) {
    const void *value = map_get_(vesk_script_list(), script);
    return value ? vesk::load<const char *>(value) : "";
  }
};

std::vector<uint64_t> rule_ids(const ScriptRulesEntry *entry) {
  std::vector<uint64_t> ids;
  for (const Rule *r = entry ? entry->rules : nullptr; r != nullptr; r = r->next) ids.push_back(vesk::by_value(r->id));
  return ids;
}

uintptr_t cached(const char *script) {
  const void *value = map_get_(vesk_script_rules_cache(), script);
  return value ? vesk::load<uintptr_t>(value) : 0;
}

// Tokens stand for the pointers the running script's name was set from.
const int TOKEN_1 = 1, TOKEN_2 = 2, TOKEN_3 = 3;

TEST(ScriptRules, StarAndOtherNamesAreLookedUpApartAndMemoised) {
  ScriptDir dir;
  vesk_load_script_rules();
  ASSERT_NE(vesk_script_list(), nullptr);

  ScriptRulesEntry *star = vesk_get_script_rules("*", &TOKEN_1);
  ScriptRulesEntry *index = vesk_get_script_rules(INDEX, &TOKEN_1);
  ASSERT_NE(star, nullptr);
  ASSERT_NE(index, nullptr);
  EXPECT_NE(star, index);
  EXPECT_EQ(rule_ids(star), std::vector<uint64_t>({3}));
  EXPECT_EQ(rule_ids(index), std::vector<uint64_t>({1, 2}));
  EXPECT_NE(index->release, nullptr);
  EXPECT_NE(index->release, mmapdumpfile_free);

  // The same token and name: the memo answers.
  EXPECT_EQ(vesk_get_script_rules("*", &TOKEN_1), star);
  EXPECT_EQ(vesk_get_script_rules(INDEX, &TOKEN_1), index);
  // The same token with another name (a name rewritten in the caller's buffer): that
  // name's own answer, and the memo follows it.
  EXPECT_EQ(vesk_get_script_rules("/srv/unknown.php", &TOKEN_1), nullptr);
  EXPECT_EQ(cached("/srv/unknown.php"), VESK_NO_SCRIPT_RULES);
  EXPECT_EQ(vesk_get_script_rules(INDEX, &TOKEN_1), index);
  EXPECT_EQ(vesk_get_script_rules("*", &TOKEN_1), star);

  // A new token: the cache answers with the file already open.
  EXPECT_EQ(vesk_get_script_rules(INDEX, &TOKEN_2), index);
  EXPECT_EQ(vesk_get_script_rules("*", &TOKEN_2), star);
}

TEST(ScriptRules, UnlistedScriptIsRememberedAsHavingNoRules) {
  ScriptDir dir;
  vesk_load_script_rules();
  EXPECT_EQ(vesk_get_script_rules("/srv/unknown.php", &TOKEN_1), nullptr);
  EXPECT_EQ(cached("/srv/unknown.php"), VESK_NO_SCRIPT_RULES);
  // A script without its own rules ("") has no entry in the list either.
  EXPECT_EQ(vesk_get_script_rules("", &TOKEN_2), nullptr);
  EXPECT_EQ(cached(""), VESK_NO_SCRIPT_RULES);
  EXPECT_EQ(vesk_get_script_rules("/srv/unknown.php", &TOKEN_3), nullptr);
}

TEST(ScriptRules, UnusableRuleFileIsNotTriedAgainUntilReset) {
  ScriptDir dir;
  vesk_load_script_rules();
  const fs::path file = dir.scripts / (ScriptDir::base_of(BROKEN) + VESK_SCRIPT_RULES_IMAGE_EXT);
  const fs::path aside = dir / "aside";
  fs::rename(file, aside);
  EXPECT_EQ(vesk_get_script_rules(BROKEN, &TOKEN_1), nullptr);
  EXPECT_EQ(cached(BROKEN), VESK_NO_SCRIPT_RULES);

  fs::rename(aside, file);
  EXPECT_EQ(vesk_get_script_rules(BROKEN, &TOKEN_2), nullptr);
  vesk_free_queue();
  EXPECT_EQ(cached(BROKEN), 0u);
  EXPECT_EQ(rule_ids(vesk_get_script_rules(BROKEN, &TOKEN_3)), std::vector<uint64_t>({4}));

  // A damaged file is unusable in the same way.
  vesk_reset_script_rules();
  std::string bytes = vesk_test::slurp(file);
  bytes[bytes.size() - 10] ^= 0x01;  // inside the data, which the CRC covers
  dir.write(fs::relative(file, dir.path).string(), bytes);
  EXPECT_EQ(vesk_get_script_rules(BROKEN, &TOKEN_1), nullptr);
  EXPECT_EQ(cached(BROKEN), VESK_NO_SCRIPT_RULES);
}

TEST(ScriptRules, OpenRuleFilesOutliveTheirDirectory) {
  ScriptDir dir;
  vesk_load_script_rules();
  ScriptRulesEntry *index = vesk_get_script_rules(INDEX, &TOKEN_1);
  ASSERT_NE(index, nullptr);
  fs::remove_all(dir.scripts);
  EXPECT_EQ(vesk_get_script_rules(INDEX, &TOKEN_2), index);
  EXPECT_EQ(rule_ids(index), std::vector<uint64_t>({1, 2}));
  // Never opened before: gone with the directory.
  EXPECT_EQ(vesk_get_script_rules("*", &TOKEN_2), nullptr);
}

TEST(ScriptRules, DumpsArePreferredOverImages) {
  ScriptDir dir;
  vesk_load_script_rules();
  const std::string index_base = ScriptDir::base_of(INDEX);
  vesk_free_script_rules();
  ASSERT_EQ(run_tool(dir.scripts, {"mkdump", VESK_SCRIPT_LIST_IMAGE, VESK_SCRIPT_LIST_DUMP}).status, 0);
  ASSERT_EQ(run_tool(dir.scripts,
                     {"mkdump", index_base + VESK_SCRIPT_RULES_IMAGE_EXT, index_base + VESK_SCRIPT_RULES_DUMP_EXT})
                .status,
            0);

  vesk_load_script_rules();
  EXPECT_TRUE(inside_dump(vesk_script_list(), dir.scripts / VESK_SCRIPT_LIST_DUMP));
  ScriptRulesEntry *index = vesk_get_script_rules(INDEX, &TOKEN_1);
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->release, mmapdumpfile_free);
  EXPECT_TRUE(inside_dump(index->rules, dir.scripts / (index_base + VESK_SCRIPT_RULES_DUMP_EXT)));
  EXPECT_EQ(rule_ids(index), std::vector<uint64_t>({1, 2}));
  ScriptRulesEntry *star = vesk_get_script_rules("*", &TOKEN_1);
  ASSERT_NE(star, nullptr);
  EXPECT_NE(star->release, mmapdumpfile_free);

  // Opening the list again replaces the first one.
  vesk_load_script_rules();
  EXPECT_NE(vesk_script_list(), nullptr);
}

// A script list as a crafted file can hold it: each script's value is the address of
// `names[i]` copied into the list, or, for a null entry, `outside` itself, an address
// outside the list that both builds store alike (so it is not relocated).
void write_crafted_list(const fs::path &path, const std::vector<std::pair<std::string, std::string>> &names,
                        const char *outside) {
  const auto fill = [&](void *region) {
    auto *list = static_cast<BrpMap *>(brp_calloc(region, 1, sizeof(BrpMap)));
    ASSERT_NE(list, nullptr);
    for (const auto &[script, name] : names) {
      const char *value = name.empty() ? outside : brp_strdup(region, name.c_str());
      ASSERT_EQ(brp_map_set_(region, list, script.c_str(), &value, sizeof value), 0);
    }
    brp_make_pointers_table(region, 1);
    brp_set_pointer_to_number(region, 0, list);
  };
  ASSERT_TRUE(vesk_test::write_built_image(path, 64 * 1024, fill));
}

TEST(ScriptRules, OnlyBaseNamesOfTheirOwnFormAreTaken) {
  ScriptDir dir;
  vesk_load_script_rules();
  const std::string good = ScriptDir::base_of(INDEX);
  const fs::path rule_file = dir.scripts / (good + VESK_SCRIPT_RULES_IMAGE_EXT);
  vesk_free_script_rules();
  std::string upper = good;
  for (char &c : upper)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  upper.replace(0, 10, "autorules.");
  // Every name below has a sound rule file under it, so only the check keeps it out.
  const struct {
    const char *script;
    std::string name;  // empty: the address of a good name outside the list
    bool taken;
  } cases[] = {
      {"/good.php", good, true},
      {"/up.php", "../outside", false},
      {"/upper.php", upper, false},
      {"/short.php", good.substr(0, good.size() - 1), false},
      {"/long.php", good + "0", false},
      {"/suffixed.php", good + VESK_SCRIPT_RULES_IMAGE_EXT, false},
      {"/prefix.php", "autorulez" + good.substr(9), false},
      {"/outside-the-list.php", "", false},
  };
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto &c : cases) {
    entries.emplace_back(c.script, c.name);
    if (c.name.empty() || c.name == good) continue;
    // Joined to the per-script directory, as the runtime would join them.
    fs::copy_file(rule_file, dir.scripts / (c.name + VESK_SCRIPT_RULES_IMAGE_EXT),
                  fs::copy_options::overwrite_existing);
  }
  const std::string outside_copy = good;  // readable, and a good name: still not taken
  write_crafted_list(dir.scripts / VESK_SCRIPT_LIST_IMAGE, entries, outside_copy.c_str());

  // The list as an image (restored to the heap) and as a dump (mapped).
  for (bool as_dump : {false, true}) {
    SCOPED_TRACE(as_dump ? "dump" : "image");
    if (as_dump) {
      ASSERT_EQ(run_tool(dir.scripts, {"mkdump", VESK_SCRIPT_LIST_IMAGE, VESK_SCRIPT_LIST_DUMP}).status, 0);
    }
    vesk_load_script_rules();
    ASSERT_NE(vesk_script_list(), nullptr);
    for (const auto &c : cases) {
      // A token of its own for each lookup, so that no memo answers.
      ScriptRulesEntry *entry = vesk_get_script_rules(c.script, &c);
      EXPECT_EQ(entry != nullptr, c.taken) << c.script;
      if (c.taken) {
        EXPECT_EQ(rule_ids(entry), std::vector<uint64_t>({1, 2}));
      } else {
        EXPECT_EQ(cached(c.script), VESK_NO_SCRIPT_RULES) << c.script;
      }
    }
    vesk_free_script_rules();
  }
}

// Per-script dumps whose header no longer fits their region are not mapped; the images
// beside them are used instead.
TEST(ScriptRules, DumpsWithADamagedHeaderFallBackToTheImages) {
  for (const DumpHeaderEdit &edit : DUMP_HEADER_EDITS) {
    SCOPED_TRACE(edit.what);
    ScriptDir dir;
    vesk_load_script_rules();
    const std::string base = ScriptDir::base_of(INDEX);
    vesk_free_script_rules();
    const std::string rules_dump = base + VESK_SCRIPT_RULES_DUMP_EXT;
    ASSERT_EQ(run_tool(dir.scripts, {"mkdump", VESK_SCRIPT_LIST_IMAGE, VESK_SCRIPT_LIST_DUMP}).status, 0);
    ASSERT_EQ(run_tool(dir.scripts, {"mkdump", base + VESK_SCRIPT_RULES_IMAGE_EXT, rules_dump}).status, 0);
    edit_dump_header(dir.scripts / VESK_SCRIPT_LIST_DUMP, edit);
    edit_dump_header(dir.scripts / rules_dump, edit);

    vesk_load_script_rules();
    ASSERT_NE(vesk_script_list(), nullptr);
    EXPECT_FALSE(inside_dump(vesk_script_list(), dir.scripts / VESK_SCRIPT_LIST_DUMP));
    ScriptRulesEntry *index = vesk_get_script_rules(INDEX, &TOKEN_1);
    ASSERT_NE(index, nullptr);
    EXPECT_NE(index->release, mmapdumpfile_free);
    EXPECT_EQ(rule_ids(index), std::vector<uint64_t>({1, 2}));
  }
}

TEST(ScriptRules, NothingWithoutListOrToken) {
  InstallDir dir;
  vesk_load_script_rules();
  EXPECT_EQ(vesk_script_list(), nullptr);
  EXPECT_EQ(vesk_get_script_rules("*", &TOKEN_1), nullptr);

  ScriptDir with_files;
  vesk_load_script_rules();
  EXPECT_EQ(vesk_get_script_rules(INDEX, nullptr), nullptr);
  EXPECT_EQ(vesk_get_script_rules(nullptr, &TOKEN_1), nullptr);
  EXPECT_EQ(cached(INDEX), 0u);
}

TEST(ScriptRules, AttachOpensTheListAndReleaseClosesEverything) {
  ScriptDir dir;
  dir.add_lock();
  dir.put(built_image(111), ".rules");
  ASSERT_EQ(vesk_make_global_copy(nullptr), VESK_ATTACH_OK);
  ASSERT_NE(vesk_script_list(), nullptr);
  ASSERT_NE(vesk_get_script_rules(INDEX, &TOKEN_1), nullptr);
  vesk_free_global_copy();
  EXPECT_EQ(vesk_script_list(), nullptr);
  EXPECT_EQ(cached(INDEX), 0u);
  EXPECT_EQ(vesk_get_script_rules(INDEX, &TOKEN_2), nullptr);
}

TEST(ScriptRules, StrnaddAppendsWithinTheBuffer) {
  struct Case {
    const char *what;
    std::size_t size;
    std::vector<std::string> pieces;
    std::string text;  // what the buffer holds
    std::size_t remaining;
  };
  const Case cases[] = {
      {"two pieces", 16, {"abc", "de"}, "abcde", 11},
      {"empty piece", 8, {"", "ab"}, "ab", 6},
      {"last byte left for the terminator", 6, {"abc", "de"}, "abcde", 1},
      {"fills the buffer: no terminator", 5, {"abc", "de"}, "abcde", 0},
      {"cut at the end", 4, {"abc", "de"}, "abcd", 0},
      {"nothing fits any more", 3, {"abc", "de"}, "abc", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Not zeroed, so that only the terminators written show where the text ends; one
    // guard byte behind the buffer.
    std::vector<char> buffer(c.size + 1, 'X');
    std::size_t remaining = c.size;
    for (const auto &p : c.pieces) vesk_strnadd(buffer.data(), p.data(), p.size(), c.size, &remaining);
    EXPECT_EQ(remaining, c.remaining);
    EXPECT_EQ(std::string(buffer.data(), strnlen(buffer.data(), c.size)), c.text);
    EXPECT_EQ(buffer[c.size], 'X');
  }
}

}  // namespace
