// Built-in data: the PHP function dictionary, the function-parameter environment table and
// the environment-name table with its CRC-8 slots.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "env_table.h"
#include "func_dict.h"

namespace {

// Pins the tables compiled into the program against fixed expectations, first the function
// dictionary, then the parameter records, then the environment names. The dictionary is walked
// until a record's used field is zero, so its length, its ids and its zero padding are tested
// apart. The environment tests store each name in the slot given by its CRC and run the check mode
// on that array. A good table lets the call return, while a damaged one ends the process with a
// message, which is why the damaged cases run as death tests.
TEST(FuncDict, WalkStopsAtTheEndRecordAfterFiftyNineEntries) {
  int n = 0;
  for (const FuncDictEntry *e = FuncDict; e->used; ++e) ++n;
  EXPECT_EQ(n, 59);
  // The end record is all zero bytes.
  const auto *end = reinterpret_cast<const unsigned char *>(&FuncDict[59]);
  // Comparing raw bytes covers the id, the name and any padding, not just the used field that ends
  // the walk.
  for (size_t i = 0; i < sizeof(FuncDictEntry); ++i) ASSERT_EQ(end[i], 0) << "byte " << i;
}

TEST(FuncDict, PositionsIdsAndNamePadding) {
  struct Case {
    int position;
    int id;
    const char *name;
  };
  // Position and id are different things: NoCommand at 36 has id 255, BadRCE at 37 has id 36, and
  // gzuncompress at 57 has id 47.
  const Case cases[] = {
      {0, 0, "Reserved"}, {24, 24, "exec"},         {35, 35, "pcntl_exec"},        {36, 255, "NoCommand"},
      {37, 36, "BadRCE"}, {47, 46, "strrev"},       {48, 48, "obf_ops"},           {50, 50, "exec"},
      {53, 53, "mail"},   {57, 47, "gzuncompress"}, {58, 57, "move_uploaded_file"}};
  for (const Case &c : cases) {
    const FuncDictEntry &e = FuncDict[c.position];
    EXPECT_EQ(e.used, 1) << c.position;
    EXPECT_EQ(e.id, c.id) << c.position;
    EXPECT_STREQ(e.name, c.name) << c.position;
    const size_t len = std::strlen(c.name);
    for (size_t i = len; i < FUNC_DICT_NAME_SIZE; ++i) ASSERT_EQ(e.name[i], '\0') << c.name << " byte " << i;
  }
}

TEST(FuncDict, NameToIdKeepsTheLaterIdOfRepeatedNames) {
  // What a store of name -> id in table order ends with.
  std::map<std::string, int> last;
  // Assignment overwrites, so a later record wins. The 59 records leave 57 keys, and exec, found
  // at positions 24 and 50, ends with id 50.
  for (const FuncDictEntry *e = FuncDict; e->used; ++e) last[e->name] = e->id;
  EXPECT_EQ(last.size(), 57u);
  EXPECT_EQ(last["exec"], 50);
  EXPECT_EQ(last["mail"], 53);
}

TEST(FUNC_PARAM_ENV, RecordsHoldTheirLabelAndZeroes) {
  const char *labels[] = {"PHPFP_A=", "PHPFP_B=", "PHPFP_C=", "PHPFP_D=", "PHPFP_E=",  "PHPFP_F=",
                          "PHPFP_G=", "PHPFP_H=", "PHPFP_I=", "PHPFP_J=", "PHPFP_NAM="};
  // Holds only if the 11 records lie back to back with no padding.
  static_assert(sizeof(FUNC_PARAM_ENV) == 11 * 1035);
  for (int r = 0; r < FUNC_PARAM_ENV_RECORDS; ++r) {
    const char *text = FUNC_PARAM_ENV[r].text;
    EXPECT_STREQ(text, labels[r]);
    for (size_t i = std::strlen(labels[r]); i < FUNC_PARAM_ENV_RECORD_SIZE; ++i) ASSERT_EQ(text[i], '\0');
  }
}

TEST(EnvCrc, CheckValues) {
  EXPECT_EQ(vesk_env_gencrc("123456789"), 0xF7);
  EXPECT_EQ(vesk_env_gencrc(""), 0xFF);
  EXPECT_EQ(vesk_env_gencrc("QUERY_STRING"), 255);
  EXPECT_EQ(vesk_env_gencrc("HTTP_HOST"), 96);
}

// The check mode needs no region: a plain array of 256 slots stands for a restored table.
struct EnvTableCheck : ::testing::Test {
  std::vector<std::string> texts;
  char *slots[256] = {};
  void SetUp() override {
    // The slots point into these strings; without the reserve, a growing vector could move them
    // and leave earlier slots dangling.
    texts.reserve(VESK_ENV_NAME_COUNT);
    for (int i = 0; i < VESK_ENV_NAME_COUNT; ++i) {
      texts.emplace_back(VESK_ENV_NAMES[i]);
      slots[vesk_env_gencrc(VESK_ENV_NAMES[i])] = texts.back().data();
    }
  }
};

TEST_F(EnvTableCheck, CompleteTablePassesAndOtherSlotsAreNotLookedAt) {
  char extra[] = "NOT_A_NAME";
  // Slots 0 and 1 belong to no built-in name, so foreign text there must not stop the check.
  slots[0] = extra;
  slots[1] = extra;
  vesk_make_env_table(nullptr, slots, 1);
}

// A damaged table stops the check at the first name it cannot find as stored, each damage
// with its own message.
struct EnvTableDamage {
  const char *name;
  void (*damage)(char **slots);
  const char *message;
};
void PrintTo(const EnvTableDamage &c, std::ostream *os) { *os << c.name; }

struct DamagedEnvTable : EnvTableCheck, ::testing::WithParamInterface<EnvTableDamage> {};

TEST_P(DamagedEnvTable, StopsWithItsMessage) {
  // The damage is done before the death test, so the child process checks the altered slots.
  GetParam().damage(slots);
  EXPECT_EXIT(vesk_make_env_table(nullptr, slots, 1), ::testing::ExitedWithCode(255), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    EnvTableCheck, DamagedEnvTable,
    ::testing::Values(
        EnvTableDamage{"ClearedSlotStopsWith0120", [](char **slots) { slots[255] = nullptr; },
                       "^\\[0120\\] Something wrong on env table test can't find QUERY_STRING\n$"},
        // "REQUEST_METHOD" (154) is checked before "HTTP_HOST" (96).
        EnvTableDamage{"SwappedSlotsStopWith0121AtTheFirstName", [](char **slots) { std::swap(slots[154], slots[96]); },
                       "^\\[0121\\] Something wrong on env table test wrong value REQUEST_METHOD=>HTTP_HOST\n$"}),
    [](const ::testing::TestParamInfo<EnvTableDamage> &info) { return std::string(info.param.name); });

}  // namespace
