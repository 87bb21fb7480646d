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
                   if (vesk_yaml_records_only(token, state, RECORD_FP_RULE, {}, YamlUnknownKey::keep_field) ==
                       YamlAct::record_key)
                     ++count;
                 });
  return count;
}

void make_fp_list_prepare_keys(const char *path, FpIndex *index, void *region) {
  vesk_yaml_scan(path, {"[0089] Failed to initialize parser!", "[0090] Failed to open file!"},
                 [&](const YamlToken &token, YamlReaderState &state) {
                   if (token.type == YAML_STREAM_START_TOKEN) {
                     // The count is a second, independent scan, made once this file is open.
                     int32_t count = make_fp_list_count(path);
                     index->list_count = count;
                     vesk_initialize_rev_ordered_set(&index->files, count, region);
                     auto *lists = static_cast<unsigned char *>(brp_calloc(region, count, 8));
                     if (!lists) vesk_fatal("[0091] Failed to create fp_rules array!");
                     index->lists = lists;
                     return;
                   }
                   // All five record keys are known here, so that a key standing between
                   // "filename" and "detection" (fp_id may stand anywhere) never has its
                   // value taken for a file name.
                   if (vesk_yaml_records_only(token, state, RECORD_FP_RULE, FP_FIELDS, YamlUnknownKey::keep_field) !=
                           YamlAct::value ||
                       state.field != FP_FIELD_FILENAME)
                     return;
                   if (vesk_rev_ordered_find(&index->files, token.text, text_length(token.text)) < 0)
                     vesk_rev_ordered_set_insert(&index->files, token.text, text_length(token.text));
                 });
}

namespace {

// What one scan of the "fp_rule" records does besides filling the source list.
enum class FpWork { build, check, sources_only };

// make_fp_list in build or check mode, or the source list alone (index and region unused).
void read_fp_records(const char *path, FpIndex *index, void *region, FpWork work, const YamlScanMessages &messages) {
  char *file_name = nullptr;  // the current rule context
  Rule *record = nullptr;     // the current fp record
  FpSource *entry = nullptr;  // the current source-list entry
  // Check mode: per file-name slot, so that a name with many records is not walked again
  // for each of them.
  std::unordered_map<int32_t, FpRecordIndex> by_slot;

  auto on_token = [&](const YamlToken &token, YamlReaderState &state) {
    if (token.type == YAML_STREAM_START_TOKEN) {
      // Every build starts the source list afresh, so the three builds of a run leave the
      // list of their file once, not three times.
      if (work != FpWork::check) vesk_fp_source_reset();
      if (work == FpWork::build) make_fp_list_prepare_keys(path, index, region);
      return;
    }
    YamlAct act = vesk_yaml_records_only(token, state, RECORD_FP_RULE, FP_FIELDS, YamlUnknownKey::keep_field);
    if (act == YamlAct::record_key) {
      auto *e = static_cast<FpSource *>(std::calloc(1, sizeof(FpSource)));
      if (!e) vesk_fatal("[0094] Something wrong with yaml generator. Not enough of memory for fp_rules");
      if (source_tail)
        source_tail->next = e;
      else
        source_head = e;
      source_tail = e;
      source_by_id_stale = true;
      entry = e;
      return;
    }
    if (act != YamlAct::value) return;
    const char *value = token.text;

    switch (state.field) {
      case FP_FIELD_FILENAME:
        record = nullptr;
        if (!replace_text(file_name, value))
          vesk_fatal("[0095] Something wrong with yaml generator. Not enough of heap memory for fp_rules");
        if (!entry) vesk_fatal("[0096] Something wrong with yaml generator. Not found fp rule info");
        if (!replace_text(entry->filename, value))
          vesk_fatal("[0095] Something wrong with yaml generator. Not enough of heap memory for fp_rules");
        break;

      case FP_FIELD_DETECTION:
        if (file_name && work != FpWork::sources_only) {
          int32_t i = vesk_rev_ordered_find(&index->files, file_name, text_length(file_name));
          if (work == FpWork::build) {
            if (i < 0) vesk_fatal("[0100] Something wrong with yaml generator. Can't find info for %s", file_name);
            auto *r = static_cast<Rule *>(brp_calloc(region, 1, sizeof(Rule)));
            if (!r) vesk_fatal("[0101] Something wrong with yaml generator. Not enough of memory for fp_rules");
            char *pattern = brp_strdup(region, value);
            if (!pattern) vesk_fatal("[0102] Something wrong with yaml paser. Not enough of memory for %s", value);
            r->detection = pattern;
            compile_into_region(r, value, region);
            r->next = vesk::load_ptr<Rule>(index->lists, static_cast<std::size_t>(i));
            vesk::store_ptr(index->lists, static_cast<std::size_t>(i), r);
            record = r;
          } else {
            if (i < 0)
              vesk_fatal("[0097] Something wrong with yaml generator check. Can't find info for %s", file_name);
            Rule *r = vesk::load_ptr<Rule>(index->lists, static_cast<std::size_t>(i));
            if (!r)
              vesk_fatal("[0098] Something wrong with yaml generator check. Can't find info for %s. Empty list",
                         file_name);
            // Of two records with the same pattern, the one nearer the head is compared.
            r = by_slot.try_emplace(i, FpRecordIndex{r, detection_key_of}).first->second.find(value);
            if (!r)
              vesk_fatal("[0099] Something wrong with yaml generator check. Can't find info for %s. Rule %s",
                         file_name, value);
            record = r;
          }
        }
        if (!entry) vesk_fatal("[0103] Something wrong with yaml generator. Not found fp rule info");
        if (!replace_text(entry->detection, value))
          vesk_fatal("[0102] Something wrong with yaml paser. Not enough of memory for %s", value);
        break;

      case FP_FIELD_CHECK_RIGHT:
        if (work == FpWork::check && file_name) {
          if (!record)
            vesk_fatal("[0104] Something wrong with yaml generator check. Can't find info for %s:      %s", file_name,
                       value);
          if (record->detection_status < 0)
            vesk_fatal("[0106] Something wrong with yaml generator check. Can't find info for %s:        %s",
                       record->detection, value);
          int rc = vesk_exec_stored_pattern(record->detection_code, record->detection_study, value, token.length);
          if (rc <= 0)
            vesk_fatal("[0105] Something wrong with yaml generator check. Can't find info for %s:        %s",
                       record->detection, value);
        }
        break;

      case FP_FIELD_CHECK_WRONG:
        if (file_name) {
          if (work == FpWork::check) {
            if (!record)
              vesk_fatal("[0107] Something wrong with yaml generator check. Can't find info for (right) %s:       %s",
                         file_name, value);
            if (record->detection_status < 0)
              vesk_fatal("[0109] Something wrong with yaml generator check. Can't find info for (wrong) %s:        %s",
                         record->detection, value);
            int rc = vesk_exec_stored_pattern(record->detection_code, record->detection_study, value, token.length);
            if (rc > 0)
              vesk_fatal("[0108] Something wrong with yaml generator check. Can't find info for (wrong) %s:        %s",
                         record->detection, value);
          }
          std::free(file_name);
          file_name = nullptr;
        }
        break;

      case FP_FIELD_ID:
        if (!entry) vesk_fatal("[0110] Something wrong with yaml generator. Not found fp rule info");
        entry->fp_id = vesk_yaml_lenient_int(value);
        source_by_id_stale = true;
        break;

      default:
        break;
    }
  };

  vesk_yaml_scan(path, messages, on_token);
  std::free(file_name);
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
