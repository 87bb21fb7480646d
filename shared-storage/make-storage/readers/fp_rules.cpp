// The false-positive reader, and the process-wide source list it leaves behind. The source
// list keeps every record, in file order, on the heap, for the detector reader that comes
// next; an index by id beside it is made again on the first search after a change, so each
// id of a rule resolves in constant time. In check mode the restored records are looked up
// per file name by their detection text, so a name with many records is not walked once per
// record.
#include "fp_rules.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brp_alloc.h"
#include "builder_helpers.h"
#include "fatal.h"
#include "first_by_key.h"
#include "rev_ordered_set.h"
#include "rules_vocabulary.h"
#include "unaligned.h"
#include "yaml_scan.h"

namespace {

FpSource *source_head = nullptr;
FpSource *source_tail = nullptr;
// The first entry of each id, so that a detector rule resolves each of its ids in constant
// time. Made again on the first search after the list or an id changed.
std::unordered_map<int32_t, const FpSource *> source_by_id;
bool source_by_id_stale = false;

uint32_t text_length(const char *s) { return static_cast<uint32_t>(std::strlen(s)); }

std::optional<std::string_view> detection_key_of(const Rule *record) {
  if (!record->detection) return std::nullopt;
  return std::string_view(record->detection);
}

// Check mode: the restored records of one file name, by detection text.
using FpRecordIndex = FirstByKey<Rule, std::string_view>;

// Replaces a heap text with a copy of value; false when the copy could not be made.
bool replace_text(char *&slot, const char *value) {
  char *copy = vesk_inner_strdup(value);
  if (!copy) return false;
  std::free(slot);
  slot = copy;
  return true;
}

// Copies a false-positive pattern's compiled blocks into region blocks of the record.
void compile_into_region(Rule *record, const char *pattern, void *region) {
  const StudiedPattern &p = vesk_studied_pattern(pattern);
  if (!p.compiled) {
    record->detection_status = -1;
    return;
  }
  bool copied = true;
  auto *code = static_cast<unsigned char *>(brp_dup(region, p.code.data(), p.code.size()));
  if (!code) copied = false;
  record->detection_code = code;
  record->detection_code_size = p.code.size();
  // A pattern that studies to nothing has no study block; that is not a failure.
  if (!p.study.empty()) {
    auto *study = static_cast<unsigned char *>(brp_calloc(region, static_cast<int32_t>(p.study.size()), 1));
    if (study)
      std::memcpy(study, p.study.data(), p.study.size());
    else
      copied = false;
    record->detection_study = study;
    record->detection_study_size = p.study.size();
  }
  record->detection_status = copied ? 1 : -1;
}

}  // namespace

const FpSource *vesk_fp_source_first() { return source_head; }

const FpSource *vesk_fp_source_find(int32_t id) {
  if (source_by_id_stale) {
    source_by_id.clear();
    for (const FpSource *e = source_head; e; e = e->next) source_by_id.try_emplace(e->fp_id, e);
    source_by_id_stale = false;
  }
  auto found = source_by_id.find(id);
  return found == source_by_id.end() ? nullptr : found->second;
}

void vesk_fp_source_reset() {
  while (source_head) {
    FpSource *next = source_head->next;
    std::free(source_head->filename);
    std::free(source_head->detection);
    std::free(source_head);
    source_head = next;
  }
  source_tail = nullptr;
  source_by_id.clear();
  source_by_id_stale = false;
}

int32_t make_fp_list_count(const char *path) {
  int32_t count = 0;
  vesk_yaml_scan(path, {"[0086] Failed to initialize parser!", "[0087] Failed to open file!"},
                 [&](const YamlToken &token, YamlReaderState &state) {
                   if (vesk_yaml_records(token, state, FP_RULE_RECORDS) == YamlAct::record_key) ++count;
                 });
  return count;
}

namespace {

// What one scan of the "fp_rule" records does besides filling the source list.
enum class FpWork { build, check, sources_only };

// The three fatal messages of a sample that fails its check (they differ in their wording
// and in the run of blanks after "%s:").
struct SampleMessages {
  const char *no_record;     // no stored record for the sample's file name
  const char *not_compiled;  // the stored pattern did not compile
  const char *failed;        // the sample does not give the result it names
};

constexpr SampleMessages RIGHT_SAMPLE{
    "[0104] Something wrong with yaml generator check. Can't find info for %s:      %s",
    "[0106] Something wrong with yaml generator check. Can't find info for %s:        %s",
    "[0105] Something wrong with yaml generator check. Can't find info for %s:        %s"};
constexpr SampleMessages WRONG_SAMPLE{
    "[0107] Something wrong with yaml generator check. Can't find info for (right) %s:       %s",
    "[0109] Something wrong with yaml generator check. Can't find info for (wrong) %s:        %s",
    "[0108] Something wrong with yaml generator check. Can't find info for (wrong) %s:        %s"};

// One scan of the "fp_rule" records. Every mode fills the source list; a build gathers the
// file names and detections of the file and, once the scan has reached its end, makes the
// index from them in the region; the check compares each detection and sample with the
// restored index as it comes.
//
// Texts are kept as pointers into the scanned tokens, which live until the scan returns.
// The build makes no region request before the end of the scan, so the index is laid out
// as if the file had been scanned first for its record count, then for its file names, and
// then for its records, and a broken file reaches the scanner's error before any of it.
struct FpReader {
  FpWork work;
  FpIndex *index;
  void *region;
  const char *file_name = nullptr;  // the rule context: the latest "filename" value, until a "check_wrong"
  FpSource *entry = nullptr;        // the current source-list entry
  // Build mode: what the index is made of.
  int32_t record_count = 0;
  std::vector<const char *> file_names{};                           // every "filename" value, in file order
  std::vector<std::pair<const char *, const char *>> detections{};  // (its file name, "detection" value)
  // Check mode: the restored record of the current detection, and per file-name slot the
  // records by detection text, so that a name with many records is not walked again for
  // each of them.
  Rule *record = nullptr;
  std::unordered_map<int32_t, FpRecordIndex> by_slot{};

  void token(const YamlToken &token, YamlReaderState &state);
  void open_entry();
  void apply(int32_t field, const YamlToken &token);

  // One method per key of an "fp_rule" record.
  void set_filename(const char *value);
  void set_detection(const char *value);
  void check_right(const YamlToken &token);
  void check_wrong(const YamlToken &token);
  void set_fp_id(const char *value);

  // Build mode, at the end of the scan.
  void make_index();
  void add_record(const char *name, const char *detection);
  // Check mode.
  Rule *restored_record(const char *detection);
  void check_sample(const YamlToken &token, bool must_match, const SampleMessages &messages);
};

void FpReader::token(const YamlToken &token, YamlReaderState &state) {
  if (token.type == YAML_STREAM_START_TOKEN) {
    // Every build starts the source list afresh, so the three builds of a run leave the
    // list of their file once, not three times.
    if (work != FpWork::check) vesk_fp_source_reset();
    return;
  }
  if (token.type == YAML_STREAM_END_TOKEN) {
    if (work == FpWork::build) make_index();
    return;
  }
  switch (vesk_yaml_records(token, state, FP_RULE_RECORDS)) {
    case YamlAct::record_key:
      return open_entry();
    case YamlAct::value:
      return apply(state.field, token);
    default:
      return;
  }
}

void FpReader::open_entry() {
  auto *e = static_cast<FpSource *>(std::calloc(1, sizeof(FpSource)));
  if (!e) vesk_fatal("[0094] Something wrong with yaml generator. Not enough of memory for fp_rules");
  if (source_tail)
    source_tail->next = e;
  else
    source_head = e;
  source_tail = e;
  source_by_id_stale = true;
  entry = e;
  ++record_count;
}

void FpReader::apply(int32_t field, const YamlToken &token) {
  switch (field) {
    case FP_FIELD_FILENAME:
      return set_filename(token.text);
    case FP_FIELD_DETECTION:
      return set_detection(token.text);
    case FP_FIELD_CHECK_RIGHT:
      return check_right(token);
    case FP_FIELD_CHECK_WRONG:
      return check_wrong(token);
    case FP_FIELD_ID:
      return set_fp_id(token.text);
    default:
      return;
  }
}

void FpReader::set_filename(const char *value) {
  record = nullptr;
  file_name = value;
  if (work == FpWork::build) file_names.push_back(value);
  if (!entry) vesk_fatal("[0096] Something wrong with yaml generator. Not found fp rule info");
  if (!replace_text(entry->filename, value))
    vesk_fatal("[0095] Something wrong with yaml generator. Not enough of heap memory for fp_rules");
}

void FpReader::set_detection(const char *value) {
  if (file_name) {
    if (work == FpWork::build) detections.emplace_back(file_name, value);
    if (work == FpWork::check) record = restored_record(value);
  }
  if (!entry) vesk_fatal("[0103] Something wrong with yaml generator. Not found fp rule info");
  if (!replace_text(entry->detection, value))
    vesk_fatal("[0102] Something wrong with yaml paser. Not enough of memory for %s", value);
}

void FpReader::check_right(const YamlToken &token) {
  if (work == FpWork::check && file_name) check_sample(token, true, RIGHT_SAMPLE);
}

// A "check_wrong" also ends the rule context.
void FpReader::check_wrong(const YamlToken &token) {
  if (!file_name) return;
  if (work == FpWork::check) check_sample(token, false, WRONG_SAMPLE);
  file_name = nullptr;
}

void FpReader::set_fp_id(const char *value) {
  if (!entry) vesk_fatal("[0110] Something wrong with yaml generator. Not found fp rule info");
  entry->fp_id = vesk_yaml_lenient_int(value);
  source_by_id_stale = true;
}

// The set of distinct file names (room for one per record) and the zeroed lists array,
// every name in the set before any record takes a position, then the records in file order.
void FpReader::make_index() {
  index->list_count = record_count;
  vesk_initialize_rev_ordered_set(&index->files, record_count, region);
  auto *lists = static_cast<unsigned char *>(brp_calloc(region, record_count, 8));
  if (!lists) vesk_fatal("[0091] Failed to create fp_rules array!");
  index->lists = lists;
  for (const char *name : file_names)
    if (vesk_rev_ordered_find(&index->files, name, text_length(name)) < 0)
      vesk_rev_ordered_set_insert(&index->files, name, text_length(name));
  for (const auto &[name, detection] : detections) add_record(name, detection);
}

// A compiled record at the front of its name's list.
void FpReader::add_record(const char *name, const char *detection) {
  int32_t i = vesk_rev_ordered_find(&index->files, name, text_length(name));
  if (i < 0) vesk_fatal("[0100] Something wrong with yaml generator. Can't find info for %s", name);
  auto *r = static_cast<Rule *>(brp_calloc(region, 1, sizeof(Rule)));
  if (!r) vesk_fatal("[0101] Something wrong with yaml generator. Not enough of memory for fp_rules");
  char *pattern = brp_strdup(region, detection);
  if (!pattern) vesk_fatal("[0102] Something wrong with yaml paser. Not enough of memory for %s", detection);
  r->detection = pattern;
  compile_into_region(r, detection, region);
  r->next = vesk::load_ptr<Rule>(index->lists, static_cast<std::size_t>(i));
  vesk::store_ptr(index->lists, static_cast<std::size_t>(i), r);
}

// The restored record of the current file name with this detection; of two records with
// the same pattern, the one nearer the head of the list.
Rule *FpReader::restored_record(const char *detection) {
  int32_t i = vesk_rev_ordered_find(&index->files, file_name, text_length(file_name));
  if (i < 0) vesk_fatal("[0097] Something wrong with yaml generator check. Can't find info for %s", file_name);
  Rule *head = vesk::load_ptr<Rule>(index->lists, static_cast<std::size_t>(i));
  if (!head)
    vesk_fatal("[0098] Something wrong with yaml generator check. Can't find info for %s. Empty list", file_name);
  Rule *r = by_slot.try_emplace(i, FpRecordIndex{head, detection_key_of}).first->second.find(detection);
  if (!r)
    vesk_fatal("[0099] Something wrong with yaml generator check. Can't find info for %s. Rule %s", file_name,
               detection);
  return r;
}

// Runs a sample against the current record's stored pattern.
void FpReader::check_sample(const YamlToken &token, bool must_match, const SampleMessages &messages) {
  if (!record) vesk_fatal(messages.no_record, file_name, token.text);
  if (record->detection_status < 0) vesk_fatal(messages.not_compiled, record->detection, token.text);
  int rc = vesk_exec_stored_pattern(record->detection_code, record->detection_study, token.text, token.length);
  if ((rc > 0) != must_match) vesk_fatal(messages.failed, record->detection, token.text);
}

// make_fp_list in build or check mode, or the source list alone (index and region unused).
void read_fp_records(const char *path, FpIndex *index, void *region, FpWork work, const YamlScanMessages &messages) {
  FpReader reader{work, index, region};
  vesk_yaml_scan(path, messages, [&](const YamlToken &token, YamlReaderState &state) { reader.token(token, state); });
}

}  // namespace

int make_fp_list(const char *path, FpIndex *index, void *region, int mode) {
  read_fp_records(path, index, region, mode == 1 ? FpWork::check : FpWork::build,
                  {"[0092] Failed to initialize parser!", "[0093] Failed to open file!"});
  return 0;
}

void make_fp_source_list(const char *path) {
  // Read for the detector reader, which would fail to start on the same file with these.
  read_fp_records(path, nullptr, nullptr, FpWork::sources_only,
                  {"[0009] Failed to initialize parser!", "[0010] Failed to open file!"});
}
