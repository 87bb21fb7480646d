// The image writer and reader. Two builds at addresses that differ from their first, second
// or third byte restore at a third address as the first build with its addresses moved; the
// writer records an address wherever a whole window fits and scrambles every length as
// defined; the reader refuses damaged images (cut, wrong key, bad records), and every
// single-bit flip of the relocation table is either refused or harmless.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "brp_alloc.h"
#include "crc32.h"
#include "image.h"
#include "temp_dir.h"
#include "test_region.h"
#include "vesk_build_config.h"

namespace fs = std::filesystem;

namespace {

constexpr unsigned char KEY = VESK_SCRAMBLE_KEY;

using vesk_test::TempDir;

std::vector<unsigned char> read_file(const std::string &path) {
  const std::string bytes = vesk_test::slurp(path);
  return {bytes.begin(), bytes.end()};
}

void write_file(const std::string &path, const std::vector<unsigned char> &bytes) {
  vesk_test::write_file(path, bytes.data(), bytes.size());
}

// Zeroed memory in which buffers are placed at chosen distances from one another.
struct Arena {
  unsigned char *mem;
  std::size_t size;
  explicit Arena(std::size_t n) : size((n + 0xFFFF) & ~std::size_t{0xFFFF}) {
    mem = static_cast<unsigned char *>(std::aligned_alloc(0x10000, size));
    std::memset(mem, 0, size);
  }
  ~Arena() { std::free(mem); }
  Arena(const Arena &) = delete;
  Arena &operator=(const Arena &) = delete;
};

// Restores into a block the test chooses, and counts the calls of both functions.
struct Placement {
  unsigned char *where = nullptr;  // null: a heap block
  int allocations = 0;
  uint64_t length = 0;
};
int releases = 0;
void *last_released = nullptr;

void *place(uint64_t length, void *context) {
  auto *p = static_cast<Placement *>(context);
  ++p->allocations;
  p->length = length;
  if (p->where) {
    std::memset(p->where, 0, length);
    return p->where;
  }
  return std::calloc(length, 1);
}
void release_placed(void *block) {
  ++releases;
  last_released = block;
}
void release_heap(void *block) {
  ++releases;
  last_released = block;
  std::free(block);
}

// A small storage with addresses of every kind: the region header's own, the root pointer
// table, a record pointing at itself, strings, and a chain of nodes linked both ways.
struct VESK_PACKED Node {
  Node *next;
  char *text;
  uint32_t value;
  unsigned char flag;
  Node *back;
};
struct VESK_PACKED Root {
  char *name;
  Node *first;
  Root *self;
  uint64_t plain;
  unsigned char odd;
};

void build(void *region, uint64_t size, int nodes) {
  ASSERT_EQ(brp_malloc_init2(region, size), 0);
  auto *root = static_cast<Root *>(brp_calloc(region, 1, sizeof(Root)));
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(brp_make_pointers_table(region, 2), 0);
  brp_set_pointer_to_number(region, 0, root);
  root->name = brp_strdup(region, "storage");
  root->self = root;
  root->plain = 0x1122334455667788ull;
  root->odd = 7;
  Node *prev = nullptr;
  for (int i = 0; i < nodes; ++i) {
    brp_free(region, brp_malloc(region, 3 + i % 5));
    auto *n = static_cast<Node *>(brp_calloc(region, 1, sizeof(Node)));
    ASSERT_NE(n, nullptr);
    n->text = brp_strdup(region, ("node-" + std::to_string(i)).c_str());
    n->value = static_cast<uint32_t>(i);
    n->flag = static_cast<unsigned char>(i);
    n->back = prev;
    if (prev) {
      prev->next = n;
    } else {
      root->first = n;
    }
    prev = n;
  }
  brp_set_pointer_to_number(region, 1, root->name);
}

// cursor, pointer table, its two entries, name, first and self, then per node its text and
// the links between neighbours.
uint64_t addresses_in(int nodes) { return 7 + static_cast<uint64_t>(nodes) + 2 * static_cast<uint64_t>(nodes - 1); }

struct Parsed {
  unsigned char magic = 0;
  uint64_t length = 0;
  uint32_t crc = 0;
  std::vector<std::pair<uint64_t, uint64_t>> records;
  std::vector<unsigned char> data;  // still scrambled
};

Parsed parse(const std::vector<unsigned char> &file) {
  Parsed p;
  if (file.size() < IMAGE_HEADER_SIZE) return p;
  p.magic = file[0];
  p.length = vesk::load_at<uint64_t>(file.data(), 1);
  p.crc = vesk::load_at<uint32_t>(file.data(), 9);
  const uint64_t count = vesk::load_at<uint64_t>(file.data(), 13);
  std::size_t at = IMAGE_HEADER_SIZE;
  for (uint64_t r = 0; r < count && at + 16 <= file.size(); ++r, at += 16)
    p.records.emplace_back(vesk::load_at<uint64_t>(file.data(), at), vesk::load_at<uint64_t>(file.data(), at + 8));
  p.data.assign(file.begin() + static_cast<std::ptrdiff_t>(at), file.end());
  return p;
}

// The definition, written the way it reads: from the last byte down.
std::vector<unsigned char> descramble(std::vector<unsigned char> s, unsigned char key) {
  for (std::size_t i = s.size(); i-- > 0;)
    s[i] = static_cast<unsigned char>(i >= 2 ? s[i] ^ s[i - 1] ^ s[i - 2] ^ key : s[i] ^ key);
  return s;
}

std::vector<unsigned char> scramble(std::vector<unsigned char> p, unsigned char key) {
  for (std::size_t i = 0; i < p.size(); ++i)
    p[i] = static_cast<unsigned char>(i >= 2 ? p[i] ^ p[i - 1] ^ p[i - 2] ^ key : p[i] ^ key);
  return p;
}

uint32_t reference_crc(const std::vector<unsigned char> &p) {
  uint32_t crc = 0;
  for (unsigned char b : p) {
    crc ^= uint32_t{b} << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : (crc << 1);
  }
  return crc;
}

// The restored block equals the first build byte for byte, except that each recorded
// address now points into the block.
void expect_relocated_copy(const unsigned char *restored, const std::vector<unsigned char> &plain,
                           const unsigned char *buffer1, const Parsed &image) {
  std::vector<unsigned char> expected = plain;
  for (const auto &[position, target] : image.records) {
    ASSERT_LE(position + 8, plain.size());
    EXPECT_EQ(vesk::load_at<uint64_t>(plain.data(), position), reinterpret_cast<uintptr_t>(buffer1 + target))
        << "position " << position;
    vesk::store_at<uint64_t>(expected.data(), position, reinterpret_cast<uintptr_t>(restored + target));
  }
  EXPECT_EQ(std::vector<unsigned char>(restored, restored + plain.size()), expected);
}

void expect_navigable(void *restored, uint64_t size, int nodes) {
  const auto inside = [&](const void *p) {
    return p >= restored && p < static_cast<const unsigned char *>(restored) + size;
  };
  auto *root = static_cast<Root *>(brp_get_pointer_with_number(restored, 0));
  ASSERT_TRUE(inside(root));
  EXPECT_EQ(vesk::by_value(root->self), root);
  EXPECT_STREQ(root->name, "storage");
  EXPECT_EQ(brp_get_pointer_with_number(restored, 1), vesk::by_value(root->name));
  EXPECT_EQ(vesk::by_value(root->plain), 0x1122334455667788ull);
  int count = 0;
  const Node *prev = nullptr;
  for (const Node *n = root->first; n; n = n->next, ++count) {
    ASSERT_TRUE(inside(n));
    ASSERT_TRUE(inside(n->text));
    EXPECT_EQ(vesk::by_value(n->back), prev);
    EXPECT_EQ(std::string(n->text), "node-" + std::to_string(count));
    EXPECT_EQ(vesk::by_value(n->value), static_cast<uint32_t>(count));
    prev = n;
  }
  EXPECT_EQ(count, nodes);
  // The restored region goes on allocating inside itself.
  EXPECT_TRUE(inside(brp_malloc(restored, 10)));
}

struct RoundTrip {
  const char *name;
  uint64_t distance;  // buffer 2 = buffer 1 + distance
  uint64_t size;
  int nodes;
};

// Two builds at addresses that differ from their first, second or third byte upwards;
// restored at a third address.
TEST(ImageRoundTrip, TwoBuildsRestoredAtAThirdAddress) {
  const RoundTrip cases[] = {
      {"first byte", 0x1003, 4000, 40},
      {"second byte", 0x1000, 4000, 40},
      {"third byte", 0x20000, 4000, 40},
      // Several read slices of 256 KiB, so descrambling carries across slice boundaries;
      // last slices short enough for the narrower ways of restoring them.
      {"slices", 0x101000, 3 * 256 * 1024 + 4321, 9000},
      {"last slice of 200 bytes", 0x101000, 2 * 256 * 1024 + 200, 6000},
      {"last slice of 40 bytes", 0x101000, 2 * 256 * 1024 + 40, 6000},
  };
  for (const RoundTrip &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_GE(c.distance, c.size);
    Arena arena(c.distance + 2 * c.size + 0x2000);
    unsigned char *b1 = arena.mem + 0x101;
    unsigned char *b2 = b1 + c.distance;
    unsigned char *third = b2 + c.size + 0x777;
    ASSERT_LE(static_cast<std::size_t>(third + c.size - arena.mem), arena.size);
    build(b1, c.size, c.nodes);
    build(b2, c.size, c.nodes);
    const std::vector<unsigned char> plain(b1, b1 + c.size);
    const std::string path = dir.file(".rules.raw");
    ASSERT_EQ(brp_dump_area(b1, b2, path.c_str(), KEY), 0);

    const Parsed image = parse(read_file(path));
    EXPECT_EQ(image.magic, 28);
    EXPECT_EQ(image.length, c.size);
    EXPECT_EQ(image.crc, reference_crc(plain));
    EXPECT_EQ(image.records.size(), addresses_in(c.nodes));
    EXPECT_EQ(image.data, scramble(plain, KEY));
    EXPECT_EQ(descramble(image.data, KEY), plain);
    // Buffer 1 is consumed: it holds the scrambled bytes.
    EXPECT_EQ(std::vector<unsigned char>(b1, b1 + c.size), image.data);

    Placement placement{third};
    releases = 0;
    void *restored = brp_restore_dump_ex(path.c_str(), KEY, place, &placement, release_placed);
    ASSERT_EQ(restored, third);
    EXPECT_EQ(placement.allocations, 1);
    EXPECT_EQ(placement.length, c.size);
    EXPECT_EQ(releases, 0);
    expect_relocated_copy(third, plain, b1, image);
    expect_navigable(restored, c.size, c.nodes);

    void *heap = brp_restore_dump(path.c_str(), KEY);
    ASSERT_NE(heap, nullptr);
    expect_navigable(heap, c.size, c.nodes);
    std::free(heap);
  }
}

// Hand-made builds that differ in one stored address only.
TEST(ImageWriter, RecordsAnAddressWhereverAWholeWindowFitsBeforeTheEnd) {
  constexpr uint64_t SLICE = 256 * 1024;  // the reader's slice
  struct Case {
    uint64_t length;
    uint64_t position;
    uint64_t target;
    bool recorded;
  };
  const Case cases[] = {
      {0x400, 0x100, 0x200, true},
      {0x400, 0x101, 0x3FF, true},
      {0x400, 0x400 - 9, 0x80, true},
      {0x400, 0x400 - 8, 0x80, false},
      {0x400, 0x90, 0, true},
      {SLICE + 0x400, SLICE - 1, SLICE + 0x10, true},  // all but its first byte in the next slice
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "length " << c.length << " position " << c.position);
    TempDir dir;
    const uint64_t distance = (c.length + 0xFFF) / 0x1000 * 0x1000;  // low byte 0: differs from the second
    Arena arena(3 * distance + 0x100);
    unsigned char *b1 = arena.mem + 0x10;
    unsigned char *b2 = b1 + distance;
    unsigned char *third = b2 + distance + 3;
    for (unsigned char *b : {b1, b2}) {
      ASSERT_EQ(brp_malloc_init2(b, c.length), 0);
      vesk::store_at<unsigned char *>(b, c.position, b + c.target);
    }
    const std::vector<unsigned char> plain(b1, b1 + c.length);
    const std::string path = dir.file("one");
    ASSERT_EQ(brp_dump_area(b1, b2, path.c_str(), KEY), 0);
    const Parsed image = parse(read_file(path));
    if (c.recorded) {
      ASSERT_EQ(image.records.size(), 1u);
      EXPECT_EQ(image.records[0], std::make_pair(c.position, c.target));
    } else {
      EXPECT_TRUE(image.records.empty());
    }
    Placement placement{third};
    ASSERT_EQ(brp_restore_dump_ex(path.c_str(), KEY, place, &placement, release_placed), third);
    expect_relocated_copy(third, plain, b1, image);
    if (!c.recorded) {
      // The data keep the first build's bytes.
      EXPECT_EQ(vesk::load_at<unsigned char *>(third, c.position), b1 + c.target);
    }
  }
}

TEST(ImageWriter, NoAddressesGiveAnIdenticalCopy) {
  TempDir dir;
  Arena arena(0x10000);
  unsigned char *b1 = arena.mem + 0x11;
  unsigned char *b2 = arena.mem + 0x4011;
  for (unsigned char *b : {b1, b2}) {
    ASSERT_EQ(brp_malloc_init2(b, 500), 0);
    std::memcpy(b + 100, "no addresses here", 17);
  }
  const std::vector<unsigned char> plain(b1, b1 + 500);
  const std::string path = dir.file("plain");
  ASSERT_EQ(brp_dump_area(b1, b2, path.c_str(), KEY), 0);
  EXPECT_TRUE(parse(read_file(path)).records.empty());
  void *restored = brp_restore_dump(path.c_str(), KEY);
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(std::vector<unsigned char>(static_cast<unsigned char *>(restored),
                                       static_cast<unsigned char *>(restored) + 500),
            plain);
  std::free(restored);
}

// The writer scrambles 16 bytes at a time and the rest one by one: every length of a block
// and its tail scrambles as the definition says.
TEST(ImageWriter, ScramblesEveryLengthAsDefined) {
  TempDir dir;
  Arena arena(0x2000);
  unsigned char *b1 = arena.mem + 0x13;
  unsigned char *b2 = arena.mem + 0x1013;
  for (uint64_t size = 68; size <= 68 + 3 * 16 + 1; ++size) {
    SCOPED_TRACE(size);
    for (unsigned char *b : {b1, b2}) {
      std::memset(b, 0, size);
      ASSERT_EQ(brp_malloc_init2(b, size), 0);
      for (uint64_t i = BRP_HEADER_SIZE; i < size; ++i) b[i] = static_cast<unsigned char>(i * 37 + 11);
    }
    const std::vector<unsigned char> plain(b1, b1 + size);
    const std::string path = dir.file("scrambled");
    ASSERT_EQ(brp_dump_area(b1, b2, path.c_str(), KEY), 0);
    EXPECT_EQ(parse(read_file(path)).data, scramble(plain, KEY));
  }
}

TEST(ImageWriter, WritesNothingForAnUninitialisedBufferAndFailsOnAnUncreatableFile) {
  TempDir dir;
  std::vector<unsigned char> zero(200, 0);
  const std::string path = dir.file("never");
  EXPECT_EQ(brp_dump_area(zero.data(), zero.data(), path.c_str(), KEY), 0);
  EXPECT_FALSE(fs::exists(path));

  const vesk_test::Region region(200);
  EXPECT_EQ(brp_dump_area(region.get(), region.get(), dir.file("missing/dir/image").c_str(), KEY), -1);
}

// The file an image with these records and these plain data bytes is: header, records,
// scrambled data.
std::vector<unsigned char> compose(const std::vector<std::pair<uint64_t, uint64_t>> &records,
                                   const std::vector<unsigned char> &plain) {
  std::vector<unsigned char> f(IMAGE_HEADER_SIZE + 16 * records.size());
  f[0] = IMAGE_MAGIC;
  vesk::store_at<uint64_t>(f.data(), 1, plain.size());
  vesk::store_at<uint32_t>(f.data(), 9, reference_crc(plain));
  vesk::store_at<uint64_t>(f.data(), 13, records.size());
  for (std::size_t r = 0; r < records.size(); ++r) {
    vesk::store_at<uint64_t>(f.data(), IMAGE_HEADER_SIZE + 16 * r, records[r].first);
    vesk::store_at<uint64_t>(f.data(), IMAGE_HEADER_SIZE + 16 * r + 8, records[r].second);
  }
  const std::vector<unsigned char> data = scramble(plain, KEY);
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// A valid image of a small storage and the file variants the reader must refuse.
class ImageReader : public testing::Test {
 protected:
  static constexpr uint64_t SIZE = 600;
  TempDir dir;
  Arena arena{0x10000};
  unsigned char *b1 = arena.mem + 0x21;
  std::vector<unsigned char> file;
  std::vector<unsigned char> plain;  // buffer 1 before it was scrambled
  std::string path = dir.file("image");

  void SetUp() override {
    unsigned char *b2 = arena.mem + 0x3021;
    build(b1, SIZE, 3);
    build(b2, SIZE, 3);
    plain.assign(b1, b1 + SIZE);
    ASSERT_EQ(brp_dump_area(b1, b2, path.c_str(), KEY), 0);
    file = read_file(path);
    ASSERT_GE(parse(file).records.size(), 3u);
  }

  // Restores a variant of the file; checks that no block outlives a refusal.
  void *restore(const std::vector<unsigned char> &bytes, unsigned char key, Placement &placement) {
    write_file(path, bytes);
    releases = 0;
    last_released = nullptr;
    void *got = brp_restore_dump_ex(path.c_str(), key, place, &placement, release_heap);
    if (!got) {
      EXPECT_EQ(releases, placement.allocations);
    } else {
      EXPECT_EQ(releases, 0);
    }
    return got;
  }

  std::size_t record_at(std::size_t r) const { return IMAGE_HEADER_SIZE + 16 * r; }
  std::size_t data_start() const { return record_at(parse(file).records.size()); }
};

TEST_F(ImageReader, RefusesDamagedImages) {
  struct Refusal {
    const char *name;
    std::function<void(std::vector<unsigned char> &)> damage;
    bool allocates;
    unsigned char key = KEY;
  };
  const std::size_t records = parse(file).records.size();
  const auto set_u64 = [](std::vector<unsigned char> &f, std::size_t at, uint64_t v) {
    vesk::store_at<uint64_t>(f.data(), at, v);
  };
  const std::vector<Refusal> refusals = {
      {"empty file", [](auto &f) { f.clear(); }, false},
      {"magic not 28", [](auto &f) { f[0] = 27; }, false},
      {"data length 0", [&](auto &f) { set_u64(f, 1, 0); }, false},
      {"stored CRC 0", [](auto &f) { vesk::store_at<uint32_t>(f.data(), 9, 0); }, false},
      {"cut inside the header", [](auto &f) { f.resize(17); }, false},
      {"more records than data bytes", [&](auto &f) { set_u64(f, 13, SIZE + 1); }, false},
      {"more records than 8-byte windows", [&](auto &f) { set_u64(f, 13, SIZE / 8 + 1); }, false},
      {"record count beyond any file", [&](auto &f) { set_u64(f, 13, uint64_t{1} << 60); }, false},
      {"data length of 2^31", [&](auto &f) { set_u64(f, 1, uint64_t{1} << 31); }, false},
      {"cut inside the records", [&](auto &f) { f.resize(record_at(records - 1) + 5); }, true},
      {"cut inside the data", [&](auto &f) { f.resize(data_start() + SIZE / 2); }, true},
      {"wrong key", [](auto &) {}, true, static_cast<unsigned char>(KEY ^ 0x21)},
      {"records out of order",
       [&](auto &f) { std::swap_ranges(f.begin() + record_at(0), f.begin() + record_at(1), f.begin() + record_at(1)); },
       true},
      {"repeated position", [&](auto &f) { std::memcpy(f.data() + record_at(1), f.data() + record_at(0), 8); }, true},
      {"position + 8 beyond the data", [&](auto &f) { set_u64(f, record_at(records - 1), SIZE - 7); }, true},
      {"target offset at the end", [&](auto &f) { set_u64(f, record_at(1) + 8, SIZE); }, true},
      // The CRC does not cover the records: a record that does not describe the address
      // stored at its position would leave a wild pointer behind.
      {"positions 4 apart",
       [&](auto &f) { set_u64(f, record_at(1), vesk::load_at<uint64_t>(f.data(), record_at(0)) + 4); }, true},
      {"target moved by 8",
       [&](auto &f) { set_u64(f, record_at(1) + 8, vesk::load_at<uint64_t>(f.data(), record_at(1) + 8) + 8); }, true},
      {"position moved onto plain data",
       [&](auto &f) {
         set_u64(f, record_at(records - 1), vesk::load_at<uint64_t>(f.data(), record_at(records - 1)) + 8);
       },
       true},
  };
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.name);
    std::vector<unsigned char> bytes = file;
    r.damage(bytes);
    Placement placement;
    EXPECT_EQ(restore(bytes, r.key, placement), nullptr);
    EXPECT_EQ(placement.allocations, r.allocates ? 1 : 0);
  }

  Placement placement;
  releases = 0;
  EXPECT_EQ(brp_restore_dump_ex(dir.file("absent").c_str(), KEY, place, &placement, release_heap), nullptr);
  EXPECT_EQ(placement.allocations, 0);
  EXPECT_EQ(brp_restore_dump(dir.file("absent").c_str(), KEY), nullptr);
}

TEST_F(ImageReader, AnySingleFlippedDataByteFailsTheCrc) {
  const std::size_t start = data_start();
  ASSERT_EQ(file.size(), start + SIZE);
  for (std::size_t i = start; i < file.size(); ++i) {
    std::vector<unsigned char> bytes = file;
    bytes[i] ^= static_cast<unsigned char>(1u << (i % 8));
    Placement placement;
    ASSERT_EQ(restore(bytes, KEY, placement), nullptr) << "data byte " << i - start;
    ASSERT_EQ(placement.allocations, 1);
  }
}

// The writer never records a window that ends at the end of the data, but the format
// allows it: an image made by hand with one more address there restores.
TEST_F(ImageReader, AcceptsARecordThatEndsExactlyAtTheEnd) {
  std::vector<std::pair<uint64_t, uint64_t>> records = parse(file).records;
  ASSERT_LT(records.back().first + 16, SIZE);
  std::vector<unsigned char> data = plain;
  vesk::store_at<unsigned char *>(data.data(), SIZE - 8, b1 + SIZE - 1);
  records.emplace_back(SIZE - 8, SIZE - 1);
  Placement placement;
  auto *got = static_cast<unsigned char *>(restore(compose(records, data), KEY, placement));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(vesk::load_at<unsigned char *>(got, SIZE - 8), got + SIZE - 1);
  std::free(got);
}

struct FlipCounts {
  std::size_t refused = 0, same = 0, different = 0;
};

// Restores the image with every single bit of its record count and of its relocation
// records flipped in turn, each into the same block at `at` (room for the image's data),
// and compares what a flipped image restores with what the sound one does.
FlipCounts flip_relocation_table(const std::vector<unsigned char> &file, const std::string &path, unsigned char *at) {
  const uint64_t length = vesk::load_at<uint64_t>(file.data(), 1);
  const std::size_t data_at = IMAGE_HEADER_SIZE + 16 * vesk::load_at<uint64_t>(file.data(), 13);
  const auto restore_at = [&](const std::vector<unsigned char> &bytes) {
    write_file(path, bytes);
    Placement placement{at};
    return brp_restore_dump_ex(path.c_str(), KEY, place, &placement, release_placed);
  };
  FlipCounts counts;
  if (restore_at(file) != at) {
    ADD_FAILURE() << path << " does not restore";
    return counts;
  }
  const std::vector<unsigned char> sound(at, at + length);
  for (std::size_t byte = 13; byte < data_at; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      std::vector<unsigned char> bytes = file;
      bytes[byte] ^= static_cast<unsigned char>(1u << bit);
      if (restore_at(bytes) == nullptr) {
        ++counts.refused;
      } else if (std::equal(sound.begin(), sound.end(), at)) {
        ++counts.same;
      } else {
        ++counts.different;
        ADD_FAILURE() << "byte " << byte << " bit " << bit << " restores another storage";
      }
    }
  }
  std::printf("%s: relocation table flips: %zu refused, %zu restored the same storage, %zu another\n",
              fs::path(path).filename().c_str(), counts.refused, counts.same, counts.different);
  return counts;
}

// Every single-bit flip of the record count and of every relocation record either refuses
// the image or restores exactly the storage of the undamaged image.
TEST_F(ImageReader, EverySingleBitFlipOfTheRelocationTableIsRefusedOrHarmless) {
  const FlipCounts counts = flip_relocation_table(file, path, arena.mem + 0x8000);
  EXPECT_EQ(counts.different, 0u);
  EXPECT_GT(counts.refused, 0u);
}

// The same for built images named in VESK_FLIP_IMAGES (separated by ":"), as
// tests/image/relocation-flips.sh does for the example storage and per-script files.
TEST(ImageReaderFigures, DISABLED_EverySingleBitFlipOfTheRelocationTablesOfGivenImages) {
  const char *list = std::getenv("VESK_FLIP_IMAGES");
  if (!list) GTEST_SKIP() << "VESK_FLIP_IMAGES names no image";
  TempDir dir;
  std::string names = list;
  for (std::size_t from = 0; from <= names.size();) {
    const std::size_t to = std::min(names.find(':', from), names.size());
    const std::string image = names.substr(from, to - from);
    from = to + 1;
    if (image.empty()) continue;
    const std::vector<unsigned char> file = read_file(image);
    ASSERT_GE(file.size(), IMAGE_HEADER_SIZE) << image;
    Arena arena(vesk::load_at<uint64_t>(file.data(), 1) + 16);
    flip_relocation_table(file, dir.file(fs::path(image).filename().c_str()), arena.mem);
  }
}

// A short data read is not refused by itself: the block keeps the allocate function's zeros
// and the CRC decides. Here the missing last byte was a scrambled 0, so the image is whole.
TEST(ImageReaderShortRead, MissingBytesThatScrambledToZeroStillRestore) {
  TempDir dir;
  Arena arena(0x10000);
  unsigned char *b1 = arena.mem + 0x31;
  unsigned char *b2 = arena.mem + 0x2031;
  constexpr uint64_t size = 300;
  build(b1, size, 2);
  build(b2, size, 2);
  const unsigned char last = scramble(std::vector<unsigned char>(b1, b1 + size), KEY)[size - 1];
  b1[size - 1] ^= last;
  b2[size - 1] ^= last;
  const std::vector<unsigned char> plain(b1, b1 + size);
  const std::string path = dir.file("short");
  ASSERT_EQ(brp_dump_area(b1, b2, path.c_str(), KEY), 0);
  std::vector<unsigned char> bytes = read_file(path);
  ASSERT_EQ(bytes.back(), 0);
  bytes.pop_back();
  write_file(path, bytes);
  auto *got = static_cast<unsigned char *>(brp_restore_dump(path.c_str(), KEY));
  ASSERT_NE(got, nullptr);
  expect_relocated_copy(got, plain, b1, parse(read_file(path)));
  std::free(got);
}

TEST(GetOffset, WindowsAndValues) {
  alignas(8) unsigned char buf[64] = {};
  const unsigned char *end = buf + sizeof buf;
  const auto put = [&](std::size_t at, const void *value) { vesk::store_at<const void *>(buf, at, value); };
  put(3, buf + 40);
  put(55, buf + 5);
  put(20, end);
  put(30, reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(buf) - 1));
  EXPECT_EQ(get_offset(buf + 3, buf, end, 8), 40);
  EXPECT_EQ(get_offset(buf + 3, buf, end, 9), -1);
  EXPECT_EQ(get_offset(buf + 3, buf + 4, end, 8), -1);  // window before the base
  EXPECT_EQ(get_offset(buf + 55, buf, end, 8), 5);      // ends one byte before the end
  EXPECT_EQ(get_offset(buf + 56, buf, end, 8), -1);     // ends at the end
  EXPECT_EQ(get_offset(buf + 20, buf, end, 8), -1);     // value at the end
  EXPECT_EQ(get_offset(buf + 30, buf, end, 8), -1);     // value before the base
  EXPECT_EQ(get_offset(buf + 3, buf, end, -1), -1);

  // Narrow windows fill the low-order end of the value.
  ASSERT_EQ(is_little_endian(), 1);
  const unsigned char narrow[4] = {0x34, 0x12, 0, 0};
  const auto *low = reinterpret_cast<const void *>(uintptr_t{0x10});
  const auto *high = reinterpret_cast<const void *>(UINTPTR_MAX);
  EXPECT_EQ(get_offset(narrow, low, high, 4), 0x1234 - 0x10);
  EXPECT_EQ(get_offset(narrow, low, high, 2), 0x1234 - 0x10);
  EXPECT_EQ(get_offset(narrow, low, high, 1), 0x34 - 0x10);
  EXPECT_EQ(get_offset(narrow, low, high, 0), -1);
}

}  // namespace
