// Request context internals: the history text against a model, the running script's token
// and whitelist entry, the server-variable sources, the debug log and the listings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "group_records.h"
#include "request_context.h"
#include "str_map.h"
#include "tool_runner.h"
#include "whitelist.h"

using vesk_test::TempDir;

namespace {

// ---- call history ----

// The history as the module sees it, kept the simple way: newest entry first.
struct HistoryModel {
  // How many other operations must lie between two equal calls for the second to get an entry of
  // its own. At 0 the test in add() can never hold, so equal calls are never merged.
  uint64_t limit;
  // Other operations since the last call, whether that call was entered or merged.
  uint64_t repeats = 0;
  std::string text;

  // An equal call is merged while fewer than limit other operations came between. With limit 3:
  // "a", two operations, "a" leaves "a|"; three operations and another "a" give "a|a|". Merging
  // resets the count too, so the distance is measured from the latest call, not from the entry.
  void add(char c) {
    if (!text.empty() && text[0] == c && repeats < limit) {
      repeats = 0;
      return;
    }
    text.insert(0, std::string{c, '|'});
    // An entry takes two characters, the letter and "|". As new ones go in at the front, cutting
    // the end drops the oldest.
    if (text.size() > 2 * VESK_HISTORY_MAX_ENTRIES) text.resize(2 * VESK_HISTORY_MAX_ENTRIES);
    repeats = 0;
  }
};

TEST(CallHistory, LongRunsMatchTheModel) {
  // Far more adds than the text area holds, so the text is moved back to the area's end
  // many times.
  std::mt19937 random(12345);
  // The three limits cover no merging at all, merging of directly adjacent calls only, and merging
  // across up to two other operations. Initialising must also empty the history, or the fresh
  // model would differ at the first step.
  for (uint64_t limit : {0u, 1u, 3u}) {
    vesk_queue_buffer_init(limit);
    HistoryModel model{limit, 0, {}};
    for (int step = 0; step < 20000; ++step) {
      // About three steps in ten are other operations, and calls use only three letters, so equal
      // neighbours are frequent and both sides of the merge rule are hit often.
      const unsigned r = random() % 10;
      if (r < 3) {
        vesk_queue_buffer_anyop();
        ++model.repeats;
      } else {
        const char c = static_cast<char>('a' + random() % 3);
        vesk_queue_buffer_add(c);
        model.add(c);
      }
      // Compared after every step, so a failure names the step that broke the history; the fixed
      // seed makes it come back in the next run.
      ASSERT_EQ(vesk_queue_buffer_string(), model.text) << "limit " << limit << ", step " << step;
    }
    EXPECT_EQ(vesk_queue_buffer_string_len(), model.text.size());
    const HistoryArea *area = vesk_queue_buffer_area();
    EXPECT_EQ(area->entry_count, model.text.size() / 2);
    EXPECT_EQ(area->capacity, VESK_HISTORY_TEXT_SIZE);
    // The field start holds an address as an integer. The used text has to lie wholly inside the
    // area, wherever the last move put it.
    EXPECT_GE(area->start, reinterpret_cast<uintptr_t>(area->text));
    EXPECT_LE(area->start + area->used, reinterpret_cast<uintptr_t>(area->text) + VESK_HISTORY_TEXT_SIZE);
  }
}

TEST(CallHistory, UppercaseTouchesOnlyTheNewestEntry) {
  vesk_queue_buffer_init(0);
  // With no entry there is nothing to mark, and the text must stay empty.
  vesk_queue_buffer_uppercase_last();
  EXPECT_STREQ(vesk_queue_buffer_string(), "");
  vesk_queue_buffer_add('a');
  vesk_queue_buffer_add('b');
  vesk_queue_buffer_uppercase_last();
  EXPECT_STREQ(vesk_queue_buffer_string(), "B|a|");
  // The marked entry no longer equals a new lower-case call of its kind.
  vesk_queue_buffer_init(5);
  vesk_queue_buffer_add('b');
  vesk_queue_buffer_uppercase_last();
  vesk_queue_buffer_add('b');
  EXPECT_STREQ(vesk_queue_buffer_string(), "b|B|");
}

// ---- running script ----

struct RunningScript : ::testing::Test {
  // The script name goes first: the module keeps the entry it found for the script, and must not
  // still refer to the map when that is freed.
  void TearDown() override {
    vesk_set_cur_php_fname(nullptr, nullptr, 1);
    vesk_free_rules_whitelist(&map);
  }
  MapRecord map{};
};

TEST_F(RunningScript, TokenAndLengthFollowTheName) {
  const std::string first = "/srv/a.php";
  vesk_set_cur_php_fname(first.c_str(), nullptr, 0);
  // The token is the very pointer passed in, not a copy, and the comparison is of addresses. The
  // caller's string must therefore live as long as the token is used.
  EXPECT_EQ(vesk_get_cur_php_fname_token(), first.c_str());
  EXPECT_EQ(vesk_get_cur_php_fname_len(), first.size());

  const std::string same = first;  // equal text, another pointer
  // With 0 as the last argument an equal name changes nothing, so the old token stays; with 1 the
  // new pointer is taken even though the text is the same.
  vesk_set_cur_php_fname(same.c_str(), nullptr, 0);
  EXPECT_EQ(vesk_get_cur_php_fname_token(), first.c_str());
  vesk_set_cur_php_fname(same.c_str(), nullptr, 1);
  EXPECT_EQ(vesk_get_cur_php_fname_token(), same.c_str());

  vesk_reset_cur_php_fname();
  EXPECT_EQ(vesk_get_cur_php_fname_token(), nullptr);
  EXPECT_EQ(vesk_get_cur_php_fname_len(), 0u);
  EXPECT_EQ(vesk_isset_cur_php_fname(), 0);
}

TEST_F(RunningScript, OverlongNameIsCutToTheBuffer) {
  // The name is 5001 characters long. The stored length must be that of the cut text, as callers
  // would otherwise read past the buffer's end.
  const std::string name = "/" + std::string(5000, 'n');
  vesk_set_cur_php_fname(name.c_str(), nullptr, 0);
  EXPECT_EQ(vesk_get_cur_php_fname_len(), VESK_SCRIPT_NAME_SIZE - 1);
  EXPECT_EQ(std::string(vesk_get_cur_php_fname()), name.substr(0, VESK_SCRIPT_NAME_SIZE - 1));
}

TEST_F(RunningScript, WhitelistEntryIsLookedUpUnderTheCutName) {
  unsigned char entry[4] = {};
  // The map's value is the 8-byte pointer itself, not what it points at; it is placed in the map's
  // scratch field and stored from there.
  vesk::store<unsigned char *>(map.scratch, entry);
  ASSERT_EQ(map_set_(&map, "/srv/b.php", map.scratch, 8), 0);

  // The suffix PHP adds for evaluated code is cut off before the lookup, so the key searched for
  // is "/srv/b.php". Code run by eval() thus shares the entry of the file it stands in.
  vesk_set_cur_php_fname("/srv/b.php(7) : eval()'d code", &map, 0);
  EXPECT_EQ(vesk_get_cur_script_wl_entry(), entry);
  // The map keeps the outcome of its last lookup in found: non-null after a hit, null again after
  // the miss below.
  EXPECT_NE(vesk::by_value(map.found), nullptr);

  vesk_set_cur_php_fname("/srv/other.php", &map, 0);
  EXPECT_EQ(vesk_get_cur_script_wl_entry(), nullptr);
  EXPECT_EQ(vesk::by_value(map.found), nullptr);

  // Without a map and without an attached storage there is no entry.
  vesk_set_cur_php_fname("/srv/b.php", &map, 0);
  // The entry is found again first, so that the null after the next call must come from that call
  // and is not left over from the earlier miss.
  ASSERT_NE(vesk_get_cur_script_wl_entry(), nullptr);
  vesk_set_cur_php_fname("/srv/c.php", nullptr, 0);
  EXPECT_EQ(vesk_get_cur_script_wl_entry(), nullptr);
}

TEST(ScriptName, Normalisation) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"/x/a.php(12) : eval()'d code", "/x/a.php"},
      {"/x/a.php(12)", "/x/a.php"},
      {"/x/a.php : assert code", "/x/a.php "},  // nothing before the blank is "("
      {"/x/a.php(12) x", "/x/a.php(12) x"},
      {"/x/a 12", "/x/a 12"},
      {"(1)", "(1)"},
      {"", ""},
  };
  for (const auto &c : cases) {
    std::string text = c.in;
    // The name is shortened in place by an earlier terminator. The std::string does not learn of
    // this and keeps its old size, which is why the check reads it as a C string.
    vesk_extract_correct_php_script_name(text.data());
    EXPECT_STREQ(text.c_str(), c.out) << c.in;
  }
}

// ---- call parameters ----

TEST(CallParameters, StoredLengthIsWhatWasCopied) {
  // The parameter list is global; clearing it first keeps leftovers of other tests out of the
  // walk.
  vesk_free_func_params_new();
  const char with_zero[] = {'a', 'b', '\0', 'c', 'd'};
  // Five bytes are offered, but the copy ends at the zero byte, so "ab" is stored with length 2
  // and the reader never gets a length beyond the text.
  ASSERT_EQ(vesk_add_func_param_new(with_zero, 5), 0);
  // A null pointer and, on the next line, a negative length are not errors: both are stored as
  // empty parameters and keep their place in the order.
  ASSERT_EQ(vesk_add_func_param_new(nullptr, 3), 0);
  ASSERT_EQ(vesk_add_func_param_new("xyz", -4), 0);
  // The walk starts at index 0 and each call moves the index on. At the end it returns null and
  // sets the index to -1, which a further call does not mistake for a new start.
  int32_t index = 0, length = -1;
  EXPECT_STREQ(vesk_get_params_new(&index, &length), "ab");
  EXPECT_EQ(length, 2);
  EXPECT_STREQ(vesk_get_params_new(&index, &length), "");
  EXPECT_EQ(length, 0);
  EXPECT_STREQ(vesk_get_params_new(&index, &length), "");
  EXPECT_EQ(length, 0);
  EXPECT_EQ(vesk_get_params_new(&index, &length), nullptr);
  EXPECT_EQ(index, -1);
  // A walk that ended stays ended.
  EXPECT_EQ(vesk_get_params_new(&index, &length), nullptr);
  EXPECT_EQ(index, -1);
  vesk_free_func_params_new();
}

// ---- server variables ----

TEST(ParamLists, AppendCutsAndNumbers) {
  // A zeroed list is a valid empty one and needs no set-up call.
  ParamList list{};
  const std::string big(2000, 'v');
  // Offered 2000 characters, the node keeps 1024. Its length field reports what was kept, and the
  // terminator comes on top of the 1024.
  ASSERT_EQ(vesk_add_func_param_value_add(&list, big.c_str(), "NAME", 2000), 0);
  ASSERT_EQ(vesk_add_func_param_value(&list, nullptr, 5), 0);
  ASSERT_EQ(vesk_add_func_param(&list, "abc", 2), 0);
  ASSERT_EQ(list.count, 3);
  ParamNode *n = list.first;
  EXPECT_EQ(n->length, 1024);
  EXPECT_EQ(std::strlen(n->value), 1024u);
  EXPECT_STREQ(n->name, "NAME");
  // Numbering starts at 1, not 0.
  EXPECT_EQ(n->index, 1);
  n = n->next;
  EXPECT_STREQ(n->value, "");
  EXPECT_EQ(n->name, nullptr);
  EXPECT_EQ(n->index, 2);
  n = n->next;
  EXPECT_STREQ(n->value, "ab");
  EXPECT_EQ(n->index, 3);
  EXPECT_EQ(n, list.last);
  EXPECT_EQ(list.error, 0);
  vesk_free_func_params(&list);
  EXPECT_EQ(list.first, nullptr);
  EXPECT_EQ(list.last, nullptr);
  EXPECT_EQ(list.count, 0);
  // Freeing leaves the list ready for use, with numbering starting again at 1.
  ASSERT_EQ(vesk_add_func_param(&list, "again", 5), 0);
  EXPECT_EQ(list.first->index, 1);
  vesk_free_func_params(&list);
}

TEST(ServerSources, SlurpReadsFilesOfAnySize) {
  TempDir dir;
  // Size 0 must still give an allocated, terminated buffer. The sizes 4096 and 8192 end on a
  // power-of-two block, where the terminator needs room beyond the last full block; 10000 ends
  // inside one.
  for (std::size_t size : {std::size_t{0}, std::size_t{4096}, std::size_t{8192}, std::size_t{10000}}) {
    std::string content(size, 'x');
    // The alphabet's length does not divide the block sizes, so a block read twice or put in the
    // wrong place shows: 4096 leaves 14 on division by 26, and the second block starts with "o",
    // not "a".
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
    dir.write("f", content);
    char *data = nullptr;
    ASSERT_EQ(slurp_file((dir / "f").c_str(), &data), static_cast<int64_t>(size));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data, size), content);
    EXPECT_EQ(data[size], '\0');
    // The buffer passes to the caller, who releases it with free().
    std::free(data);
  }
  // A non-null starting value, never followed, makes it visible that a failed read sets the
  // pointer to null.
  char *data = reinterpret_cast<char *>(1);
  EXPECT_EQ(slurp_file((dir / "missing").c_str(), &data), -1);
  EXPECT_EQ(data, nullptr);
}

// The callback receives an entry and its length but no context pointer, so the results have to be
// collected in a global, cleared before each run.
std::vector<std::string> g_seen;
void collect(const char *entry, int32_t length) { g_seen.emplace_back(entry, static_cast<std::size_t>(length)); }

TEST(ServerSources, EnvironFileEntries) {
  TempDir dir;
  // The length is given because the literal contains zero bytes and would otherwise end after
  // "A=1". The 28 bytes also hold an empty entry, which is passed over, and a last one without a
  // terminator, which is still delivered.
  dir.write("environ", std::string("A=1\0REMOTE_ADDR=1.2.3.4\0\0B=2", 28));
  g_seen.clear();
  iter_proc_self_environ(collect, (dir / "environ").c_str());
  EXPECT_EQ(g_seen, (std::vector<std::string>{"A=1", "REMOTE_ADDR=1.2.3.4", "B=2"}));
  g_seen.clear();
  iter_proc_self_environ(collect, (dir / "missing").c_str());
  EXPECT_TRUE(g_seen.empty());
}

TEST(ServerSources, WithoutEnvironTheProcessFileIsRead) {
  // The expected list: the process file, filtered the same way.
  g_seen.clear();
  // Without a path the process's own environment file is read. The expected list is then built by
  // the same name filter and the same cut at 1024 characters.
  iter_proc_self_environ(collect);
  std::vector<std::string> expected;
  for (const std::string &e : g_seen)
    if (vesk_need_save_env_variable(e.c_str(), static_cast<int32_t>(e.size()))) expected.push_back(e.substr(0, 1024));

  // With environ null there is no environment array to walk, which leaves the process file as the
  // source. The pointer is put back straight after the call, before other code asks for the
  // environment.
  char **saved = environ;
  environ = nullptr;
  vesk_init_global_server();
  environ = saved;
  std::vector<std::string> got;
  for (const ParamNode *n = vesk_get_global_server()->first; n; n = n->next) got.emplace_back(n->value);
  EXPECT_EQ(got, expected);
  vesk_clean_global_server();
}

// A front end's own request variables: only the set's names are kept, in the environment's
// "NAME=value" form and cut as an environment entry is; the lookup finds a name's value.
TEST(ServerSources, NamedValuesFromTheFrontEnd) {
  // Starts the global list empty, so that it holds nothing but what this test adds.
  vesk_init_global_server_no_env();
  const std::string long_value(2000, 'q');
  const struct {
    const char *name;
    std::string value;
    std::size_t length;
    int result;
  } cases[] = {
      {"REQUEST_URI", "/a?b=1", 6, 1},
      {"HTTP_HOST", "example.test:8080", 9, 1},        // the length bounds the value
      {"QUERY_STRING", std::string("x\0y", 3), 3, 1},  // and so does a zero byte
      {"SCRIPT_NAME", long_value, long_value.size(), 1},
      {"request_uri", "/lower", 6, 0},
      {"PATH", "/bin", 4, 0},
      {"HTTP_HOSTX", "x", 1, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(vesk_add_named_value_to_global_server(c.name, c.value.data(), c.length), c.result) << c.name;
  // A null name is turned away like an unknown one, with 0.
  EXPECT_EQ(vesk_add_named_value_to_global_server(nullptr, "x", 1), 0);

  std::vector<std::string> got;
  for (const ParamNode *n = vesk_get_global_server()->first; n; n = n->next) {
    // Built with the node's own length, so a length that does not agree with the text makes the
    // later comparison fail.
    got.emplace_back(n->value, static_cast<std::size_t>(n->length));
    EXPECT_STREQ(n->name, got.back().substr(0, got.back().find('=')).c_str());
  }
  // The value "example.test:8080" given with length 9 ends at "example.t". The 1024-character
  // limit covers the whole "NAME=value" text: "SCRIPT_NAME=" takes 12, which leaves room for 1012
  // of the 2000 letters.
  const std::vector<std::string> expected = {"REQUEST_URI=/a?b=1", "HTTP_HOST=example.t", "QUERY_STRING=x",
                                             ("SCRIPT_NAME=" + long_value).substr(0, 1024)};
  EXPECT_EQ(got, expected);
  // Walks the name table up to its closing null. The filter must answer with the table's own
  // pointer, not merely an equal text, so this compares addresses.
  for (std::size_t i = 0; vesk_server_variable_name(static_cast<int>(i)) != nullptr; ++i)
    EXPECT_EQ(vesk_env_filter_check(vesk_server_variable_name(static_cast<int>(i)),
                                    static_cast<int32_t>(std::strlen(vesk_server_variable_name(static_cast<int>(i))))),
              vesk_server_variable_name(static_cast<int>(i)));
  EXPECT_EQ(vesk_server_variable_name(-1), nullptr);

  // An unfiltered entry whose name only begins with a set name is not its value.
  ASSERT_EQ(vesk_add_value_to_global_server("REQUEST_URIX=/other", 19), 0);
  int32_t length = -1;
  const char *uri = vesk_get_global_server_value("REQUEST_URI", &length);
  ASSERT_NE(uri, nullptr);
  EXPECT_EQ(std::string(uri, static_cast<std::size_t>(length)), "/a?b=1");
  EXPECT_EQ(vesk_get_global_server_value("REMOTE_ADDR", &length), nullptr);
  // A name that is not found also sets the length, so the 6 from the lookup before does not
  // linger.
  EXPECT_EQ(length, 0);
  vesk_clean_global_server();
}

TEST(ServerSources, NameFilter) {
  const struct {
    const char *entry;
    int result;
  } cases[] = {
      {"HTTP_HOST=example", 1}, {"HTTP_JENKINS_JOB=x", 1}, {"QUERY_STRING", 1}, {"HTTP_HOSTX=example", 0},
      {"HTTP_HOS=x", 0},        {"http_host=x", 0},        {"=HTTP_HOST", 0},   {"", 0},
  };
  // A name must match whole: one letter more or less, or lower case, is refused. An entry without
  // "=" counts as a name in full, which is why a bare "QUERY_STRING" passes.
  for (const auto &c : cases)
    EXPECT_EQ(vesk_need_save_env_variable(c.entry, static_cast<int32_t>(std::strlen(c.entry))), c.result) << c.entry;
  // The length given bounds the entry: the name is searched for "=" only inside it.
  EXPECT_EQ(vesk_need_save_env_variable("HTTP_HOST=x", 4), 0);
}

// ---- diagnostics ----

TEST(DebugLog, ModesAndParameterDumps) {
  TempDir dir;
  const std::string prefix = (dir / "log").string();
  // The log adds a dot and the process id to the prefix it is given, so processes sharing a prefix
  // write to separate files.
  const std::string file = prefix + "." + std::to_string(getpid());
  // The four modes combine two choices: 1 and 2 put a bracketed stamp in front, 1 and 3 end the
  // line. Mode 0 does neither, so "plain 1" and "line two" run together in the expected text.
  vesk_write_debug_log(prefix.c_str(), 0, "plain %d", 1);
  vesk_write_debug_log(prefix.c_str(), 3, "line %s", "two");
  vesk_write_debug_log(prefix.c_str(), 1, "stamped");
  vesk_write_debug_log(prefix.c_str(), 2, "open");
  const std::string text = vesk_test::slurp(file);
  EXPECT_EQ(text.rfind("plain 1line two\n[", 0), 0u) << text;
  const auto stamped = text.find("] stamped\n[");
  EXPECT_NE(stamped, std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 6), "] open");

  // Removing the file between writes works because a later write creates it anew; the checks below
  // then see the parameter dumps alone.
  std::filesystem::remove(file);
  vesk_free_func_params_new();
  // With no parameters not even an empty file may appear, as the next line checks.
  vesk_print_params_new("fopen", prefix.c_str());  // no parameters: nothing
  EXPECT_FALSE(std::filesystem::exists(file));
  vesk_add_func_param_new("/etc/passwd", 11);
  vesk_add_func_param_new("r", 1);
  vesk_print_params_new("fopen", prefix.c_str());
  ParamList list{};
  vesk_add_func_param(&list, "v1", 2);
  vesk_print_params(list.first, "exec", prefix.c_str());
  // A null list writes nothing, so the "exec:v1," line stays the last one in the dump.
  vesk_print_params(nullptr, "exec", prefix.c_str());
  vesk_free_func_params(&list);
  vesk_free_func_params_new();
  const std::string dump = vesk_test::slurp(file);
  // A comma follows every parameter, including the last.
  const auto first = dump.find("] FUNC PARAMS fopen:/etc/passwd,r,\n[");
  EXPECT_EQ(dump[0], '[');
  EXPECT_NE(first, std::string::npos) << dump;
  const std::string last = "] FUNC PARAMS exec:v1,\n";
  ASSERT_GE(dump.size(), last.size());
  EXPECT_EQ(dump.substr(dump.size() - last.size()), last);

  // A log that cannot be opened is skipped.
  vesk_write_debug_log((dir / "no-such-dir" / "log").c_str(), 1, "lost");
  vesk_write_debug_log(nullptr, 1, "lost");
}

// ---- listings ----

void set_text(MapRecord *m, const char *key, const char *value) {
  // The extra byte stores the terminator with the value, so it can be read back as a C string.
  ASSERT_EQ(map_set_(m, key, value, static_cast<int32_t>(std::strlen(value) + 1)), 0);
}

TEST(Listings, FunctionTablesAndGroups) {
  GlobalData root{};
  // The first character of the value is the function's prefix: "Fs0" puts fopen under F, "Ed4"
  // puts exec under E. A group whose key is that character supplies the text shown for it.
  set_text(&root.transformators, "fopen", "Fs0");
  set_text(&root.transformators, "exec", "Ed4");
  set_text(&root.groups, "F", "file functions");
  set_text(&root.groups, "mail", "mailers");
  set_text(&root.groups, "spare", "exec");  // its value is a hooked function: not listed

  testing::internal::CaptureStdout();
  vesk_print_func_dict_of(&root);
  const std::string dict = testing::internal::GetCapturedStdout();
  // One line per prefix character, in map order: the group named by the character, or
  // the function itself.
  EXPECT_NE(dict.find("F\tfile functions\n"), std::string::npos) << dict;
  EXPECT_NE(dict.find("E\texec\n"), std::string::npos) << dict;
  // The order of lines is left open, so each is searched for; the total size then proves there is
  // nothing else in the output.
  EXPECT_EQ(dict.size(), std::strlen("F\tfile functions\n") + std::strlen("E\texec\n"));

  // This listing has a line for each function instead of one per prefix, followed or preceded by
  // the groups under the first letter of their key, so "mail" appears as "m".
  testing::internal::CaptureStdout();
  vesk_print_func_dict_letter_of(&root);
  const std::string letters = testing::internal::GetCapturedStdout();
  EXPECT_NE(letters.find("F\tfopen\n"), std::string::npos) << letters;
  EXPECT_NE(letters.find("E\texec\n"), std::string::npos) << letters;
  EXPECT_NE(letters.find("F\tfile functions\n"), std::string::npos) << letters;
  EXPECT_NE(letters.find("m\tmailers\n"), std::string::npos) << letters;
  EXPECT_EQ(letters.find("s\t"), std::string::npos) << letters;

  GroupDetector off{}, on{}, unnamed{};
  char name[] = "core";
  on.group_id = 7;
  on.group_name = name;
  on.enabled = 1;
  off.group_id = 8;
  unnamed.group_id = 9;
  unnamed.enabled = 1;
  // The chain runs on, off, unnamed. The disabled record in the middle must be left out without
  // ending the walk, and the enabled one without a name prints an empty name.
  on.next = &off;
  off.next = &unnamed;
  root.groups_detectors = &on;
  testing::internal::CaptureStdout();
  vesk_print_groups_dict_of(&root);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "7\tcore\n9\t\n");

  // The maps own memory and are freed by hand; the detector records live on the stack and must not
  // be.
  map_deinit_(&root.transformators);
  map_deinit_(&root.groups);

  // No storage attached: nothing to list.
  testing::internal::CaptureStdout();
  vesk_print_func_dict();
  vesk_print_groups_dict();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
