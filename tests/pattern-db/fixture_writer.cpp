// The pattern-database fixture writer. A cursor places records at odd offsets unless a
// record must be aligned (Hyperscan bytecode on a 64-byte boundary, kept by building in a
// page-aligned buffer for a file that is mapped at a page boundary), so every runtime
// reader of the format meets unaligned records under the sanitizers.
#include "fixture_writer.h"

#include <hs.h>
#include <pcre.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

namespace pdfix {
namespace {

// All ones is one of the two ways the format says "none"; 0 is the other. build() ends the entry,
// exclusion and database lists with it and ends rule lists with 0, so readers meet both forms.
constexpr uint64_t PD_NONE_FIXTURE = ~0ULL;

// Aborts instead of returning, so build() needs no error result and a test can't go on with a
// half-made image.
[[noreturn]] void fixture_bug(const std::string &what) {
  std::fprintf(stderr, "pattern-db fixture: %s\n", what.c_str());
  std::abort();
}

// A compiled Hyperscan database in its serialised form, to be deserialised in place.
struct SerializedDb {
  // Hyperscan's default allocator is malloc, hence std::free. A null pointer also tells build()
  // that there is no such database to place.
  std::unique_ptr<char, decltype(&std::free)> bytes{nullptr, &std::free};
  size_t length = 0;
  size_t placed_size = 0;  // size once deserialised
  uint64_t offset = 0;
};

// Compiles the list, serialises the result and drops the compiled form, keeping the bytes for
// build() to deserialise at their final place. An empty list must not come here: hs_compile_multi
// rejects zero expressions and the program would abort, which is why the callers test for it
// first.
SerializedDb compile_db(const Database &patterns, bool stream_mode) {
  std::vector<const char *> expressions;
  std::vector<unsigned> flags, ids;
  for (const Pattern &p : patterns) {
    expressions.push_back(p.regex.c_str());
    flags.push_back(p.flags);
    ids.push_back(p.id);
  }
  hs_database_t *db = nullptr;
  hs_compile_error_t *error = nullptr;
  if (hs_compile_multi(expressions.data(), flags.data(), ids.data(), static_cast<unsigned>(patterns.size()),
                       stream_mode ? HS_MODE_STREAM : HS_MODE_BLOCK, nullptr, &db, &error) != HS_SUCCESS) {
    std::string message = error && error->message ? error->message : "unknown";
    hs_free_compile_error(error);
    fixture_bug("hs_compile_multi: " + message);
  }
  SerializedDb out;
  char *bytes = nullptr;
  if (hs_serialize_database(db, &bytes, &out.length) != HS_SUCCESS) fixture_bug("hs_serialize_database");
  out.bytes.reset(bytes);
  hs_free_database(db);
  if (hs_serialized_database_size(bytes, out.length, &out.placed_size) != HS_SUCCESS)
    fixture_bug("hs_serialized_database_size");
  return out;
}

struct CompiledPcre {
  std::vector<unsigned char> code;
  std::vector<unsigned char> study;  // head of the pcre_extra record, empty for none
};

// Gives the pattern as raw bytes to embed in a confirm record. PCRE keeps a compiled pattern in
// one block of PCRE_INFO_SIZE bytes, so a plain copy holds it whole; the study result is kept as
// the bytes of a pcre_extra.
CompiledPcre compile_pcre(const Confirm &c) {
  const char *error = nullptr;
  int error_offset = 0;
  pcre *re = pcre_compile(c.regex.c_str(), c.compile_options, &error, &error_offset, nullptr);
  if (re == nullptr) fixture_bug("pcre_compile: " + std::string(error ? error : "?"));
  size_t size = 0;
  pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
  CompiledPcre out;
  out.code.assign(reinterpret_cast<unsigned char *>(re), reinterpret_cast<unsigned char *>(re) + size);
  if (!c.no_study) {
    pcre_extra extra{};
    pcre_extra *studied = pcre_study(re, 0, &error);
    if (studied != nullptr) {
      extra = *studied;
      pcre_free_study(studied);
    } else {
      extra.flags = PCRE_EXTRA_STUDY_DATA;
    }
    // The study-data pointer is the producer's address; it means nothing in the reader.
    extra.study_data = reinterpret_cast<void *>(uintptr_t{0x10});
    if (c.hostile_study) {
      // Low addresses like these are normally unmapped, so a reader that follows one of them
      // crashes and the test notices.
      extra.flags |= PCRE_EXTRA_EXECUTABLE_JIT | PCRE_EXTRA_MARK | PCRE_EXTRA_TABLES | PCRE_EXTRA_CALLOUT_DATA;
      extra.executable_jit = reinterpret_cast<void *>(uintptr_t{0x20});
      extra.mark = reinterpret_cast<unsigned char **>(uintptr_t{0x30});
      extra.tables = reinterpret_cast<const unsigned char *>(uintptr_t{0x40});
    }
    out.study.resize(sizeof extra);
    std::memcpy(out.study.data(), &extra, sizeof extra);
  }
  pcre_free(re);
  return out;
}

// Cuts as well as pads: with w = 2, {5} becomes {5, 0}; with w = 1, {5, 6} becomes {5}. A zero or
// negative w gives an empty list, so a file with a bad word count can still be laid out.
std::vector<uint64_t> padded(std::vector<uint64_t> words, int32_t w) {
  words.resize(static_cast<size_t>(w > 0 ? w : 0), 0);
  return words;
}

// Hands out offsets in file order. Records land on odd offsets unless asked otherwise, so
// a reader that assumes alignment trips the sanitizers.
struct Cursor {
  uint64_t end = 0;
  // For example, from end = 112 a record of 8 bytes goes to 112 | 1 = 113 and leaves end at 121;
  // 12 bytes more go to 121 and leave 133; a request aligned to 64 then goes to 192. Skipped bytes
  // stay zero in the image.
  uint64_t take(uint64_t size, uint64_t align = 0) {
    uint64_t at = end;
    if (align > 1)
      at = (at + align - 1) / align * align;
    else
      at |= 1;
    end = at + size;
    return at;
  }
};

// What the placing pass learned about one entry, kept for the writing pass. exclusions, rules and
// descriptions run parallel to the entry's own lists; a description offset of 0 means none.
struct EntryPlace {
  uint64_t offset = 0, name = 0;
  SerializedDb dbs[5];
  std::vector<uint64_t> exclusions, rules, descriptions;
};

}  // namespace

// Works in two passes: the first hands out offsets and compiles patterns, the second fills a
// zeroed buffer whose size is known only when the cursor has stopped. Both passes must agree on
// record sizes, or records overlap.
std::vector<unsigned char> build(const FileLayout &layout) {
  const int32_t w = layout.words;
  const size_t bitset_bytes = static_cast<size_t>(w > 0 ? w : 0) * 8;
  std::vector<const Entry *> entries;
  // fopen, then start, then the list: places follows this order, and the header code below steps
  // through it with next.
  if (layout.fopen) entries.push_back(&*layout.fopen);
  if (layout.start) entries.push_back(&*layout.start);
  for (const Entry &e : layout.entries) entries.push_back(&e);

  Cursor cur;
  // A header of 96 bytes, then one offset per listed entry and an end mark. With one entry the
  // cursor starts at 96 + 16 = 112.
  cur.end = 96 + 8 * (layout.entries.size() + 1);
  const uint64_t initial = cur.take(bitset_bytes);
  const uint64_t confirm_table = layout.confirms.empty() ? 0 : cur.take(8 * layout.confirms.size());
  std::vector<uint64_t> groups;
  for (size_t i = 0; i < layout.groups.size(); ++i) groups.push_back(cur.take(12));

  std::vector<EntryPlace> places(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry &e = *entries[i];
    EntryPlace &p = places[i];
    // 64 fixed bytes, the exclusion list and the rule list, both with an end slot. One exclusion
    // and one rule take 64 + 16 + 16 = 96 bytes, with the rule list at offset 80.
    p.offset = cur.take(64 + 8 * (e.exclusions.size() + 1) + 8 * (e.rules.size() + 1));
    p.name = cur.take(e.name.size() + 1);
    for (size_t k = 0; k < e.exclusions.size(); ++k) p.exclusions.push_back(cur.take(8 + bitset_bytes));
    for (const Rule &r : e.rules) {
      p.rules.push_back(cur.take(32 + bitset_bytes));
      p.descriptions.push_back(r.description ? cur.take(r.description->size() + 1) : 0);
    }
    // The order here is the order of the offset fields in the entry record, from text at 24 to
    // second_param at 56.
    const Database *dbs[5] = {&e.text, &e.params, &e.script, &e.first_param, &e.second_param};
    for (int k = 0; k < 5; ++k)
      if (!dbs[k]->empty()) p.dbs[k] = compile_db(*dbs[k], layout.stream_mode);
  }

  std::vector<CompiledPcre> pcres;
  std::vector<uint64_t> confirm_at, study_at;
  for (const Confirm &c : layout.confirms) {
    pcres.push_back(compile_pcre(c));
    // The pattern starts 16 bytes into the record, so a record on an 8-byte boundary keeps the
    // compiled code on one too.
    confirm_at.push_back(cur.take(16 + pcres.back().code.size(), 8));
    study_at.push_back(pcres.back().study.empty() ? 0 : cur.take(pcres.back().study.size()));
  }

  SerializedDb exclude, domain;
  if (!layout.exclude.empty()) exclude = compile_db(layout.exclude, layout.stream_mode);
  if (!layout.domain.empty()) domain = compile_db(layout.domain, layout.stream_mode);
  std::vector<SerializedDb *> all_dbs;
  for (EntryPlace &p : places)
    for (SerializedDb &d : p.dbs)
      if (d.bytes) all_dbs.push_back(&d);
  if (exclude.bytes) all_dbs.push_back(&exclude);
  if (domain.bytes) all_dbs.push_back(&domain);
  const uint64_t db_list = cur.take(8 * (all_dbs.size() + 1));
  // Hyperscan wants its bytecode on a cache line; the file is mapped at a page boundary and
  // built here in a page-aligned buffer, so an offset on a 64-byte boundary keeps that.
  for (SerializedDb *d : all_dbs) d->offset = cur.take(d->placed_size, 64);

  const size_t size = cur.end;
  const size_t capacity = (size + 4095) / 4096 * 4096;
  std::unique_ptr<unsigned char, decltype(&std::free)> image(
      static_cast<unsigned char *>(std::aligned_alloc(4096, capacity)), &std::free);
  if (!image) fixture_bug("out of memory");
  unsigned char *base = image.get();
  std::memset(base, 0, capacity);
  auto u64 = [&](uint64_t at, uint64_t v) { std::memcpy(base + at, &v, 8); };
  auto u32 = [&](uint64_t at, uint32_t v) { std::memcpy(base + at, &v, 4); };
  auto words = [&](uint64_t at, const std::vector<uint64_t> &v) {
    std::vector<uint64_t> p = padded(v, w);
    if (!p.empty()) std::memcpy(base + at, p.data(), p.size() * 8);
  };
  auto text = [&](uint64_t at, const std::string &s) { std::memcpy(base + at, s.c_str(), s.size() + 1); };

  u64(0, layout.magic);
  u64(8, layout.version);
  u32(16, static_cast<uint32_t>(layout.signature));
  u32(20, static_cast<uint32_t>(layout.words));
  u32(24, layout.confirm_base);
  u64(32, bitset_bytes ? initial : 0);
  u64(40, PD_NONE_FIXTURE);
  u64(48, confirm_table);
  // With list_databases off, the databases are still in the file, but the header names no list.
  u64(56, layout.list_databases ? db_list : 0);
  u64(64, exclude.bytes ? exclude.offset : 0);
  u64(72, domain.bytes ? domain.offset : 0);
  size_t next = 0;
  if (layout.fopen) u64(88, places[next++].offset);
  if (layout.start) u64(80, places[next++].offset);
  for (size_t i = 0; i < layout.entries.size(); ++i) u64(96 + 8 * i, places[next + i].offset);
  u64(96 + 8 * layout.entries.size(), PD_NONE_FIXTURE);
  words(initial, layout.initial);

  for (size_t i = 0; i < layout.groups.size(); ++i) {
    u32(groups[i], layout.groups[i].group_id);
    u32(groups[i] + 4, layout.groups[i].app_number);
    u32(groups[i] + 8, layout.groups[i].enabled);
  }

  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry &e = *entries[i];
    const EntryPlace &p = places[i];
    u64(p.offset, p.name);
    base[p.offset + 8] = static_cast<unsigned char>(e.category);
    u64(p.offset + 16, e.flags);
    for (int k = 0; k < 5; ++k) u64(p.offset + 24 + 8 * k, p.dbs[k].bytes ? p.dbs[k].offset : 0);
    text(p.name, e.name);
    uint64_t list = p.offset + 64;
    for (size_t k = 0; k < e.exclusions.size(); ++k, list += 8) {
      u64(list, p.exclusions[k]);
      u32(p.exclusions[k], e.exclusions[k].bit);
      words(p.exclusions[k] + 8, e.exclusions[k].mask);
    }
    u64(list, PD_NONE_FIXTURE);
    list += 8;
    for (size_t k = 0; k < e.rules.size(); ++k, list += 8) {
      const Rule &r = e.rules[k];
      u64(list, p.rules[k]);
      u32(p.rules[k], r.id);
      u32(p.rules[k] + 4, static_cast<uint32_t>(r.action));
      u32(p.rules[k] + 8, static_cast<uint32_t>(r.level));
      // A negative group index writes offset 0, no group; at() throws on an index past the groups.
      u64(p.rules[k] + 16, r.group >= 0 ? groups.at(static_cast<size_t>(r.group)) : 0);
      u64(p.rules[k] + 24, p.descriptions[k]);
      if (r.description) text(p.descriptions[k], *r.description);
      words(p.rules[k] + 32, r.required);
    }
    u64(list, 0);  // either form of "none" ends a list
  }

  for (size_t i = 0; i < layout.confirms.size(); ++i) {
    u64(confirm_table + 8 * i, confirm_at[i]);
    u32(confirm_at[i], layout.confirms[i].bit);
    u64(confirm_at[i] + 8, study_at[i]);
    std::memcpy(base + confirm_at[i] + 16, pcres[i].code.data(), pcres[i].code.size());
    if (study_at[i]) std::memcpy(base + study_at[i], pcres[i].study.data(), pcres[i].study.size());
  }

  for (size_t i = 0; i < all_dbs.size(); ++i) {
    SerializedDb &d = *all_dbs[i];
    u64(db_list + 8 * i, d.offset);
    if (hs_deserialize_database_at(d.bytes.get(), d.length, reinterpret_cast<hs_database_t *>(base + d.offset)) !=
        HS_SUCCESS)
      fixture_bug("hs_deserialize_database_at");
  }
  u64(db_list + 8 * all_dbs.size(), PD_NONE_FIXTURE);

  // Leaves out the rounding up to whole pages, so the file ends with its last record and cutting
  // even one byte damages it.
  return std::vector<unsigned char>(base, base + size);
}

void write_file(const std::filesystem::path &path, const std::vector<unsigned char> &bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) fixture_bug("cannot write " + path.string());
}

// memcpy allows odd offsets. The caller must keep offset + 8 within the vector; nothing here
// checks it.
uint64_t get_u64(const std::vector<unsigned char> &bytes, std::size_t offset) {
  uint64_t v = 0;
  std::memcpy(&v, bytes.data() + offset, 8);
  return v;
}

void put_u64(std::vector<unsigned char> &bytes, std::size_t offset, uint64_t value) {
  std::memcpy(bytes.data() + offset, &value, 8);
}

}  // namespace pdfix
