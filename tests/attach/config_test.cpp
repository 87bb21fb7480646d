// The module's key=value configuration and its environment lookup.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "config.h"
#include "tool_runner.h"
#include "vesk_runtime.h"

namespace {

using vesk_test::TempDir;

// Each test drives one process-wide configuration: a file is read into it with
// `vesk_read_internal_config`, keys are looked up in it, and it is released again. ConfigFile ties
// these steps to a scope, so the values stay readable while the object lives and the next test
// starts from nothing. The `dir` member is destroyed after the destructor's body, so the file
// outlasts the release.
struct ConfigFile {
  TempDir dir;
  explicit ConfigFile(const std::string &content) {
    dir.write("config", content);
    vesk_read_internal_config((dir / "config").c_str());
  }
  ~ConfigFile() { vesk_free_internal_config(); }
};

TEST(InternalConfig, LinesAreTrimmedKeyValuePairsAndTheLaterLineWins) {
  const ConfigFile config(
      "mode = block\n"
      "  spaced key\t=\t value with  inner  spaces \r\n"
      "no equals sign here\n"
      "url=http://example.test/a=b\n"
      "empty=\n"
      "=nameless\n"
      "mode=log\n"
      "# note=a comment line is a line like any other\n"
      "last=no line feed");
  struct Case {
    const char *key;
    const char *value;  // null: absent
  };
  const Case cases[] = {
      {"mode", "log"},
      {"spaced key", "value with  inner  spaces"},
      {"url", "http://example.test/a=b"},
      {"empty", ""},
      {"", "nameless"},
      {"# note", "a comment line is a line like any other"},
      {"last", "no line feed"},
      {"no equals sign here", nullptr},
      {"missing", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    const char *value = vesk_get_config_key(c.key);
    if (c.value == nullptr) {
      EXPECT_EQ(value, nullptr);
    } else {
      ASSERT_NE(value, nullptr);
      EXPECT_STREQ(value, c.value);
    }
  }
  // Nine lines give seven nodes: the line without "=" adds none, and the second "mode" replaces
  // the first instead of adding to it.
  EXPECT_EQ(vesk::by_value(vesk_internal_config()->node_count), 7u);
  EXPECT_EQ(vesk_get_config_key(nullptr), nullptr);
}

TEST(InternalConfig, OverlongLineIsReadInPieces) {
  // The first piece ends without "=" and is skipped; the rest is a line of its own.
  const std::string head(VESK_CONFIG_LINE_SIZE - 1, 'x');
  // The head is one character short of the line size, which leaves room for the terminator, so the
  // split falls exactly before "tail". One "x" fewer would pull the "t" into the skipped piece and
  // leave the key "ail".
  const ConfigFile config(head + "tail=1\nnext=2\n");
  EXPECT_STREQ(vesk_get_config_key("tail"), "1");
  EXPECT_STREQ(vesk_get_config_key("next"), "2");
  EXPECT_EQ(vesk::by_value(vesk_internal_config()->node_count), 2u);
}

TEST(InternalConfig, MissingFileGivesAnEmptyConfiguration) {
  TempDir dir;
  vesk_read_internal_config((dir / "absent").c_str());
  EXPECT_EQ(vesk_get_config_key("mode"), nullptr);
  // A null path is accepted like an absent file and also leaves nothing to look up.
  vesk_read_internal_config(nullptr);
  EXPECT_EQ(vesk_get_config_key("mode"), nullptr);
  vesk_free_internal_config();
  // Releasing twice in a row must do no harm.
  vesk_free_internal_config();
}

TEST(Getenv, OnlyPlainValuesAreTaken) {
  constexpr const char *name = "VESK_ATTACH_TEST_VARIABLE";
  struct Case {
    const char *value;  // null: unset
    const char *fallback;
    const char *result;  // null: no copy
  };
  const Case cases[] = {
      {"abc_DEF-123", "dflt", "abc_DEF-123"},
      {"a/b", "dflt", "dflt"},
      {"a b", "dflt", "dflt"},
      {"x;rm -rf", "dflt", "dflt"},
      {"", "dflt", "dflt"},
      {nullptr, "dflt", "dflt"},
      {"a.b", "", nullptr},
      {nullptr, nullptr, nullptr},
      {"plain", nullptr, "plain"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv(name, c.value, 1);
    } else {
      unsetenv(name);
    }
    // The result is heap memory that the caller owns and releases with `free`. The deleter also
    // covers the rows that return null.
    const std::unique_ptr<char, decltype(&std::free)> got(vesk_getenv(name, c.fallback), &std::free);
    if (c.result == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got.get(), c.result);
      EXPECT_NE(got.get(), c.fallback);  // a copy of its own
    }
  }
  unsetenv(name);
  // Without a usable name there is no result at all, not even the fallback that an unset variable
  // would give.
  EXPECT_EQ(vesk_getenv("", "dflt"), nullptr);
  EXPECT_EQ(vesk_getenv(nullptr, "dflt"), nullptr);
}

}  // namespace
