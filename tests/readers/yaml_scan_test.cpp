// The shared token discipline: list splitting, lenient integers, the section styles and
// the scan loop's failures.
#include "yaml_scan.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "reader_support.h"

namespace {

using readers_test::InTempDir;

// Gathers the items as copies, so nothing depends on the handler's pointer after the call, and
// checks that the returned count equals the number of times the handler ran.
std::vector<std::string> split(const char *text) {
  std::vector<std::string> items;
  int n = vesk_yaml_split_list(text, [&](const char *item) { items.emplace_back(item); });
  EXPECT_EQ(n, static_cast<int>(items.size()));
  return items;
}

// Whether an item is skipped is decided before trimming. Two adjacent commas enclose nothing and
// give no item, while " , " has a blank on each side of its comma and gives two items that are
// trimmed to empty strings.
TEST(SplitList, ItemsAreTrimmedAndEmptyRunsSkipped) {
  struct Case {
    const char *text;
    std::vector<std::string> items;
  } cases[] = {
      {" a ,,b ,", {"a", "b"}},
      {" , ", {"", ""}},
      {"", {}},
      {",,,", {}},
      {"single", {"single"}},
      {"\tx\n,\v y \r,\fz", {"x", "y", "z"}},
      {"exec, system", {"exec", "system"}},
  };
  for (const Case &c : cases) EXPECT_EQ(split(c.text), c.items) << "list \"" << c.text << "\"";
}

// The inner split runs while the outer one is between items. Outer text has to stay readable and
// the outer scan has to resume at "b", which a splitter with one shared position, such as strtok,
// would not manage.
TEST(SplitList, AHandlerMaySplitAnotherList) {
  std::vector<std::string> seen;
  vesk_yaml_split_list("a,b", [&](const char *outer) {
    vesk_yaml_split_list("1,2", [&](const char *inner) { seen.push_back(std::string(outer) + inner); });
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "a2", "b1", "b2"}));
}

// Reading stops at the first character that cannot continue a decimal number, and text without
// leading digits gives 0. Thus "010" is 10 and not octal 8, and "0x1F" is 0 because reading ends
// at the x.
TEST(LenientInt, ReadsTheLeadingDecimalNumberOnly) {
  struct Case {
    const char *text;
    int32_t value;
  } cases[] = {
      {"010", 10}, {" -5x", -5}, {"+7", 7},   {"12abc", 12},  {"abc", 0},
      {"", 0},     {"yes", 0},   {"0x1F", 0}, {"\t 42 ", 42}, {"-2147483648", INT32_MIN},
  };
  for (const Case &c : cases) EXPECT_EQ(vesk_yaml_lenient_int(c.text), c.value) << "text \"" << c.text << "\"";
}

// What a style helper reported during one scan.
struct Seen {
  std::vector<std::string> values;  // "field:text"
  std::vector<std::string> keys;    // section_key texts
  // Counts record keys met. It can exceed opened, because a record key is reported even where no
  // section is open.
  int records = 0;
  // Counts sequence entries that opened a record inside the section.
  int opened = 0;
};

template <class Style>
Seen scan_with(const std::string &path, Style style) {
  // Runs one section style over a whole file. The style sees each token first and may change the
  // reader state, so s.field below is the field in force after that step. The handler returns
  // nothing, and the scan therefore goes on to the end of the file.
  Seen seen;
  // The first message is for a parser that cannot be initialised, the second for a file that
  // cannot be opened.
  vesk_yaml_scan(path.c_str(), {"[9001] init", "[9002] open"}, [&](const YamlToken &t, YamlReaderState &s) {
    switch (style(t, s)) {
      case YamlAct::value:
        seen.values.push_back(std::to_string(s.field) + ":" + t.text);
        break;
      case YamlAct::section_key:
        seen.keys.push_back(t.text);
        break;
      case YamlAct::record_key:
        ++seen.records;
        break;
      case YamlAct::open_record:
        ++seen.opened;
        break;
      default:
        break;
    }
  });
  return seen;
}

// The numbers reappear in Seen::values: "first: a" is recorded as "1:a". Styles without field
// names report field 0.
constexpr YamlFieldName FIELDS[] = {{"first", 1}, {"second", 2}};

// The same style is run on two shapes of section, a sequence of mappings and a sequence of plain
// names, and only the first shape closes the section.
TEST(SectionStyles, DepthTrackedClosesOnlyAfterASequenceOfMappings) {
  InTempDir tmp;
  auto depth = [](const YamlToken &t, YamlReaderState &s) { return vesk_yaml_depth_tracked(t, s, "danger"); };

  std::string mappings = tmp.write("m.yaml",
                                   "danger:\n"
                                   "  - d: [exec, system]\n"
                                   "  - e: popen\n"
                                   "later:\n"
                                   "  - x: outside\n");
  Seen m = scan_with(mappings, depth);
  // Flow items and a plain value come out alike, and "outside" is missing because the section was
  // closed before "later".
  EXPECT_EQ(m.values, (std::vector<std::string>{"0:exec", "0:system", "0:popen"}));
  // The section's own name is reported as a key as well, followed by the keys within it.
  EXPECT_EQ(m.keys, (std::vector<std::string>{"danger", "d", "e"}));

  std::string plain = tmp.write("p.yaml",
                                "danger:\n"
                                "  - exec\n"
                                "later:\n"
                                "  - x: outside\n");
  // A sequence of plain names leaves the counter above 0: the section never closes.
  EXPECT_EQ(scan_with(plain, depth).values, (std::vector<std::string>{"0:exec", "0:outside"}));
}

// The block end of the list under "writeloggers" comes before the key "other", so "fopen" is no
// longer part of the section. A list of plain names is the shape that the depth-tracked style does
// not close.
TEST(SectionStyles, BlockClosedEndsAtTheFirstBlockEnd) {
  InTempDir tmp;
  std::string path = tmp.write("w.yaml",
                               "writeloggers:\n"
                               "  - fwrite\n"
                               "  - file_put_contents\n"
                               "other:\n"
                               "  - fopen\n");
  Seen seen = scan_with(path, [](const YamlToken &t, YamlReaderState &s) {
    return vesk_yaml_block_closed(t, s, "writeloggers");
  });
  EXPECT_EQ(seen.values, (std::vector<std::string>{"0:fwrite", "0:file_put_contents"}));
}

TEST(SectionStyles, RecordsOnlyFindRecordsAnywhereAndTreatUnknownKeysAsTold) {
  InTempDir tmp;
  std::string path = tmp.write("r.yaml",
                               "elsewhere:\n"
                               "  - rec:\n"
                               "      first: a\n"
                               "      unknown: b\n"
                               "      second: [c, d]\n"
                               "rec: {second: e}\n"
                               "first: outside\n");
  // The settings are, in order: the section's key, the key that closes it, the record key, the
  // field names, and what an unknown key does to the current field. Without a section key, records
  // are looked for in the whole file.
  Seen keep = scan_with(path, [](const YamlToken &t, YamlReaderState &s) {
    return vesk_yaml_records(t, s, {std::nullopt, std::nullopt, "rec", FIELDS, YamlUnknownKey::keep_field});
  });
  // One record is nested as a block under "elsewhere", the other is the flow mapping at the top
  // level.
  EXPECT_EQ(keep.records, 2);
  // The flow mapping's record only ends at the document's block end, so the last key still
  // counts as a field of it.
  EXPECT_EQ(keep.values, (std::vector<std::string>{"1:a", "1:b", "2:c", "2:d", "2:e", "1:outside"}));

  // With no_field an unknown key clears the current field, so "b" is dropped. With keep_field
  // above, the same value was still counted as field 1, the last one named.
  Seen drop = scan_with(path, [](const YamlToken &t, YamlReaderState &s) {
    return vesk_yaml_records(t, s, {std::nullopt, std::nullopt, "rec", FIELDS, YamlUnknownKey::no_field});
  });
  EXPECT_EQ(drop.values, (std::vector<std::string>{"1:a", "2:c", "2:d", "2:e", "1:outside"}));
}

// No closing key is given, so neither the document marker nor the key "tail" ends the section once
// "rules" has been seen.
TEST(SectionStyles, StickySectionOpensRecordsAtEveryEntryAfterItsKey) {
  InTempDir tmp;
  std::string path = tmp.write("s.yaml",
                               "head:\n"
                               "  - ignored\n"
                               "rules:\n"
                               "  - rule:\n"
                               "      first: 'a'\n"
                               "      second: \"b\"\n"
                               "---\n"
                               "tail:\n"
                               "  - rule: {first: c}\n");
  Seen seen = scan_with(path, [](const YamlToken &t, YamlReaderState &s) {
    return vesk_yaml_records(t, s, {"rules", std::nullopt, "rule", FIELDS, YamlUnknownKey::no_field});
  });
  // The entry before "rules" opens nothing; a second document still belongs to the section.
  EXPECT_EQ(seen.opened, 2);
  // Quoted scalars arrive without their quotes, so 'a' and "b" are reported like the plain c.
  EXPECT_EQ(seen.values, (std::vector<std::string>{"1:a", "2:b", "1:c"}));
}

// The key "rules" closes the section that "rules_group" opened, so the entry below it opens no
// record.
TEST(SectionStyles, ClosedRecordsSectionEndsAtItsClosingKey) {
  InTempDir tmp;
  std::string path = tmp.write("g.yaml",
                               "rules_group:\n"
                               "  - group: {first: 1}\n"
                               "rules:\n"
                               "  - group: {first: 2}\n");
  Seen seen = scan_with(path, [](const YamlToken &t, YamlReaderState &s) {
    return vesk_yaml_records(t, s, {"rules_group", "rules", "group", FIELDS, YamlUnknownKey::keep_field});
  });
  EXPECT_EQ(seen.opened, 1);
  EXPECT_EQ(seen.records, 2);  // the record key itself does not depend on the section
  // Field values follow the record key rather than the section, so the value from the closed part
  // is reported too. A reader that must ignore it has to go by the opened records.
  EXPECT_EQ(seen.values, (std::vector<std::string>{"1:1", "1:2"}));
}

TEST(ScanLoop, StreamStartComesFirstAndAHandlerCanStopTheScan) {
  InTempDir tmp;
  // The key appears twice so that a scan running past the stop would also collect "2".
  std::string path = tmp.write("signs.yaml", "signs: 1\nsigns: 2\n");
  std::vector<yaml_token_type_t> types;
  std::vector<std::string> values;
  vesk_yaml_scan(path.c_str(), {"[9001] init", "[9002] open"}, [&](const YamlToken &t, YamlReaderState &s) {
    types.push_back(t.type);
    // This handler returns a YamlScanStep, so it has to give go_on for every token that is not the
    // wanted value.
    if (vesk_yaml_block_closed(t, s, "signs") != YamlAct::value) return YamlScanStep::go_on;
    values.emplace_back(t.text);
    return YamlScanStep::stop;
  });
  // front() and back() on an empty vector are undefined, hence the ASSERT.
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), YAML_STREAM_START_TOKEN);
  // The scan ended at the handler's request, so the end of the stream was not delivered.
  EXPECT_NE(types.back(), YAML_STREAM_END_TOKEN);
  EXPECT_EQ(values, std::vector<std::string>{"1"});
}

TEST(ScanLoop, RememberedKeysAreCutAt4095Bytes) {
  YamlRememberedKey key;
  // 5000 bytes is longer than the remembered key may be. The kept text is 4095 bytes and still
  // terminated, as reading it back as a C string requires.
  std::string long_key(5000, 'k');
  vesk_yaml_remember_key(key, long_key.c_str());
  EXPECT_EQ(std::string(key.text), std::string(4095, 'k'));
  // A shorter key replaces the long one completely; no 'k' may remain after the "F".
  vesk_yaml_remember_key(key, "F");
  EXPECT_STREQ(key.text, "F");
}

// Every token a handler is given: its kind, and for a scalar its position and text.
std::vector<std::string> tokens_of(const std::string &path) {
  std::vector<std::string> seen;
  vesk_yaml_scan(path.c_str(), {"[9001] init", "[9002] open"}, [&](const YamlToken &t, YamlReaderState &) {
    std::string e = std::to_string(t.type);
    // The length is used instead of the terminator, because a scalar can contain a zero byte.
    if (t.is_scalar()) e += (t.is_key ? " key " : " value ") + std::string(t.text, t.length);
    seen.push_back(e);
  });
  return seen;
}

TEST(ScanLoop, AHeldFileIsReplayedAsItWasScannedUntilReleased) {
  InTempDir tmp;
  const std::string path = tmp.write("r.yaml", "a: [b, \"c\\0d\"]\nrules:\n  - rule:\n      id: 1\n");
  const std::vector<std::string> scanned = tokens_of(path);
  // An ASSERT, since the token at index 8 is read next.
  ASSERT_EQ(scanned.size(), 29u);
  // The file holds the escape \0, which the scanner turns into a real zero byte. The length 10 is
  // 7 for " value " plus 3 for the scalar; without it the literal would be cut at the zero.
  EXPECT_EQ(scanned[8], std::to_string(YAML_SCALAR_TOKEN) + std::string(" value c\0d", 10));
  {
    // The hold lasts until the end of this block, where its destructor releases it.
    YamlHold hold(path.c_str());
    // Read once: what the file says afterwards does not reach the replay.
    tmp.write("r.yaml", "other: 1\n");
    EXPECT_EQ(tokens_of(path), scanned);
    { YamlHold nested(path.c_str()); }
    // A nested hold on the same path came and went, and the outer one still has to be in force.
    EXPECT_EQ(tokens_of(path), scanned);
    // Only the held path replays.
    EXPECT_NE(tokens_of("r.yaml"), scanned);
  }
  // With the last hold gone, the path is read from disk again and shows the overwritten file.
  EXPECT_NE(tokens_of(path), scanned);
}

TEST(ScanLoopDeathTest, AMissingFileGivesTheReadersOpenMessage) {
  InTempDir tmp;
  // A file that does not open is not held: each reader still reports it with its own words.
  for (bool held : {false, true}) {
    // The statement runs in a child process, so the hold taken there does not reach the next
    // round. The pattern is anchored at both ends, so the open message has to be the whole of
    // stderr.
    EXPECT_EXIT(
        {
          if (held) vesk_yaml_hold("absent.yaml");
          vesk_yaml_scan("absent.yaml", {"[0009] Failed to initialize parser!", "[0010] Failed to open file!"},
                         [](const YamlToken &, YamlReaderState &) {});
        },
        testing::ExitedWithCode(255), "^\\[0010\\] Failed to open file!\n$")
        << held;
  }
}

// A held scan reports the scanner's error when the replay reaches it: after every token
// before it, as the reader would have met it scanning the file itself, and not at all for
// a reader that stops earlier.
TEST(ScanLoopDeathTest, AHeldScannerErrorComesWhereItStands) {
  InTempDir tmp;
  const std::string path = tmp.write("e.yaml", "signs: 1\nx: y\nz: 'unterminated\n");
  // Scalars go to stderr, the stream that carries the error message, so one pattern can check the
  // order of both.
  const auto print_scalars = [](const YamlToken &t, YamlReaderState &) {
    if (t.is_scalar()) std::fprintf(stderr, "%s,", t.text);
  };
  const std::string expected = "^signs,1,x,y,z,\\[0204\\] Malformed YAML in " + path + " at line 4, column 1: .+\n$";
  for (bool held : {false, true}) {
    EXPECT_EXIT(
        {
          if (held) vesk_yaml_hold(path.c_str());
          vesk_yaml_scan(path.c_str(), {"[9001] init", "[9002] open"}, print_scalars);
        },
        testing::ExitedWithCode(255), expected)
        << held;
  }
  // Holding a malformed file does not itself end the process. This hold is taken in the test
  // process, and the scan below stops at the first value, before the error is reached.
  YamlHold hold(path.c_str());
  std::string first;
  vesk_yaml_scan(path.c_str(), {"[9001] init", "[9002] open"}, [&](const YamlToken &t, YamlReaderState &s) {
    if (vesk_yaml_block_closed(t, s, "signs") != YamlAct::value) return YamlScanStep::go_on;
    first = t.text;
    return YamlScanStep::stop;
  });
  EXPECT_EQ(first, "1");
}

// Lines and columns count from 1. In "  - rule: a: b" the second colon is the 12th character. In
// utf8.yaml the two bytes of the accented letter count as one column, which puts the invalid byte
// at column 6, and "\r\n" counts as one line break. In control.yaml a lone "\r" also ends a line.
TEST(ScanLoopDeathTest, MalformedYamlEndsTheScanWithItsPosition) {
  InTempDir tmp;
  struct Case {
    const char *name;
    const char *text;
    const char *where;
  } cases[] = {
      {"value.yaml", "rules:\n  - rule: a: b\n", "at line 2, column 12"},
      {"quote.yaml", "a: 'unterminated\n", "at line 2, column 1"},
      {"tab.yaml", "a:\n\t- b\n", "at line 2, column 1"},
      // Found by the reader, which decodes ahead of the scanner: only the byte's offset
      // is known, and a column counts characters.
      {"utf8.yaml", "a: b\r\nc: \"d\xc3\xa9\"\ne: \"\xc3\xa9\xff\"\n", "at line 3, column 6"},
      {"control.yaml", "a: b\rc: \x01\n", "at line 2, column 4"},
  };
  for (const Case &c : cases) {
    std::string path = tmp.write(c.name, c.text);
    // The anchors make this one message the whole output; the text after the position is left
    // open.
    std::string expected = std::string("^\\[0204\\] Malformed YAML in ") + path + " " + c.where + ": .+\n$";
    EXPECT_EXIT(vesk_yaml_scan(path.c_str(), {"[9001] init", "[9002] open"},
                               [](const YamlToken &, YamlReaderState &) {}),
                testing::ExitedWithCode(255), expected)
        << c.name;
  }
}

}  // namespace
