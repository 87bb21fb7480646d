// The image reader: reads, descrambles, checks and relocates an image one slice at a time,
// and refuses an image whose CRC or relocation records do not hold; no partly restored
// block is ever handed out.
#include "image.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "crc32.h"
#include "crc32_fold.h"
#include "file_handle.h"

namespace {

// The block a restore fills; given back with the caller's release function unless the
// restore succeeds and hands it over.
struct Block {
  void *data;
  storage_free_cb release;
  Block(void *d, storage_free_cb r) : data(d), release(r) {}
  ~Block() {
    if (data && release) release(data);
  }
  Block(const Block &) = delete;
  Block &operator=(const Block &) = delete;
  void *hand_over() {
    void *d = data;
    data = nullptr;
    return d;
  }
};

// The data are read, descrambled and checked one slice at a time, so that each slice is
// still in cache for the next step; a slice this size fits the second-level cache.
constexpr uint64_t SLICE = 256 * 1024;

using Bytes16 = unsigned char __attribute__((vector_size(16)));

inline Bytes16 load16(const unsigned char *p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// What restoring the data from some position on needs besides their bytes: the key, and the
// scrambled bytes at the two positions before it (the block may hold them restored already).
// Before the first byte both are 0 and unused: the first two bytes have no neighbours.
struct ScrambleState {
  unsigned char prev1;  // the scrambled byte at from-1
  unsigned char prev2;  // the scrambled byte at from-2
  unsigned char key;

  // The state at `at`, for the data that start at `from` in this state; d holds the bytes
  // [from, at) still scrambled.
  ScrambleState moved_to(const unsigned char *d, uint64_t from, uint64_t at) const {
    const unsigned char s1 = at >= from + 1 ? d[at - 1] : prev1;
    const unsigned char s2 = at >= from + 2 ? d[at - 2] : (at == from + 1 ? prev1 : prev2);
    return {s1, s2, key};
  }
};

// Restores p[i] = s[i] ^ s[i-1] ^ s[i-2] ^ k for i in [from, to), from >= 2, in place. Going
// downwards, the neighbours of each byte are still scrambled when it is restored.
void descramble_slice(unsigned char *d, uint64_t from, uint64_t to, ScrambleState state) {
  const unsigned char key = state.key;
  Bytes16 k16;
  std::memset(&k16, key, sizeof k16);
  uint64_t i = to;
  while (i >= from + 2 + 16) {
    i -= 16;
    const Bytes16 v = load16(d + i) ^ load16(d + i - 1) ^ load16(d + i - 2) ^ k16;
    std::memcpy(d + i, &v, sizeof v);
  }
  while (i > from) {
    --i;
    const ScrambleState here = state.moved_to(d, from, i);
    d[i] = static_cast<unsigned char>(d[i] ^ here.prev1 ^ here.prev2 ^ key);
  }
}

#if defined(__x86_64__)

namespace fold = vesk::crc_fold;

// The fused loops below descramble going upwards, keeping the scrambled bytes of the block
// before in a register, and fold each restored block into the CRC on the way: the data are
// loaded and stored once.

VESK_CLMUL_TARGET inline __m128i load_block(const unsigned char *q) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
}
VESK_CLMUL_TARGET inline void store_block(unsigned char *q, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(q), v);
}

// One 16-byte block restored from its scrambled bytes and the scrambled block before it.
VESK_CLMUL_TARGET inline __m128i plain_block(__m128i s, __m128i before, __m128i key) {
  return _mm_xor_si128(_mm_xor_si128(s, key),
                       _mm_xor_si128(_mm_alignr_epi8(s, before, 15), _mm_alignr_epi8(s, before, 14)));
}

// Restores and folds the last whole blocks, turns `a` into the CRC, then restores the last
// bytes one at a time and goes on with the tables over them.
VESK_CLMUL_TARGET uint32_t finish_fused(unsigned char *p, std::size_t n, __m128i a, __m128i before, unsigned char key) {
  const __m128i reverse = fold::reverse_mask();
  const __m128i k = _mm_set1_epi8(static_cast<char>(key));
  const __m128i k128 = fold::vector(fold::BY_128);
  while (n >= 16) {
    const __m128i s = load_block(p);
    const __m128i q = plain_block(s, before, k);
    store_block(p, q);
    before = s;
    a = _mm_xor_si128(fold::fold(a, k128), _mm_shuffle_epi8(q, reverse));
    p += 16;
    n -= 16;
  }
  unsigned char folded[16];
  store_block(folded, _mm_shuffle_epi8(a, reverse));
  const uint32_t crc = vesk_crc32_tables(folded, sizeof folded, 0);

  unsigned char last[16];
  store_block(last, before);
  unsigned char c1 = last[15];
  unsigned char c2 = last[14];
  for (std::size_t j = 0; j < n; ++j) {
    const unsigned char s = p[j];
    p[j] = static_cast<unsigned char>(s ^ c1 ^ c2 ^ key);
    c2 = c1;
    c1 = s;
  }
  return vesk_crc32_tables(p, n, crc);
}

constexpr std::size_t FUSED_MIN = 64;
constexpr std::size_t WIDE_FUSED_MIN = 256;

// Restores the four blocks at p in place; `before` moves on to the last of them.
VESK_CLMUL_TARGET inline void restore4(unsigned char *p, __m128i &before, __m128i k, __m128i q[4]) {
  const __m128i s0 = load_block(p), s1 = load_block(p + 16), s2 = load_block(p + 32), s3 = load_block(p + 48);
  q[0] = plain_block(s0, before, k);
  q[1] = plain_block(s1, s0, k);
  q[2] = plain_block(s2, s1, k);
  q[3] = plain_block(s3, s2, k);
  for (int j = 0; j < 4; ++j) store_block(p + 16 * j, q[j]);
  before = s3;
}

// n >= FUSED_MIN bytes, four blocks in flight.
VESK_CLMUL_TARGET uint32_t descramble_and_fold(unsigned char *p, std::size_t n, ScrambleState state, uint32_t crc) {
  const unsigned char key = state.key;
  const __m128i reverse = fold::reverse_mask();
  const __m128i k = _mm_set1_epi8(static_cast<char>(key));
  __m128i before = _mm_set_epi8(static_cast<char>(state.prev1), static_cast<char>(state.prev2), 0, 0, 0, 0, 0, 0, 0, 0,
                                0, 0, 0, 0, 0, 0);
  __m128i q[4];
  restore4(p, before, k, q);
  __m128i a0 = _mm_xor_si128(_mm_shuffle_epi8(q[0], reverse), fold::initial(crc));
  __m128i a1 = _mm_shuffle_epi8(q[1], reverse);
  __m128i a2 = _mm_shuffle_epi8(q[2], reverse);
  __m128i a3 = _mm_shuffle_epi8(q[3], reverse);
  p += 64;
  n -= 64;
  const __m128i k512 = fold::vector(fold::BY_512);
  while (n >= 64) {
    restore4(p, before, k, q);
    a0 = _mm_xor_si128(fold::fold(a0, k512), _mm_shuffle_epi8(q[0], reverse));
    a1 = _mm_xor_si128(fold::fold(a1, k512), _mm_shuffle_epi8(q[1], reverse));
    a2 = _mm_xor_si128(fold::fold(a2, k512), _mm_shuffle_epi8(q[2], reverse));
    a3 = _mm_xor_si128(fold::fold(a3, k512), _mm_shuffle_epi8(q[3], reverse));
    p += 64;
    n -= 64;
  }
  return finish_fused(p, n, fold::combine(a0, a1, a2, a3), before, key);
}

VESK_WIDE_TARGET inline __m256i load_wide(const unsigned char *q) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q));
}
VESK_WIDE_TARGET inline void store_wide(unsigned char *q, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(q), v);
}

// 32 bytes restored: the low lane's neighbours come from the high lane of `before`.
VESK_WIDE_TARGET inline __m256i plain_wide(__m256i s, __m256i before, __m256i key) {
  const __m256i shifted_in = _mm256_permute2x128_si256(s, before, 0x03);  // low: before's high, high: s's low
  return _mm256_xor_si256(_mm256_xor_si256(s, key), _mm256_xor_si256(_mm256_alignr_epi8(s, shifted_in, 15),
                                                                     _mm256_alignr_epi8(s, shifted_in, 14)));
}

// Restores the eight blocks at p in place; `before` moves on to the last two of them.
VESK_WIDE_TARGET inline void restore8(unsigned char *p, __m256i &before, __m256i k, __m256i q[4]) {
  const __m256i s0 = load_wide(p), s1 = load_wide(p + 32), s2 = load_wide(p + 64), s3 = load_wide(p + 96);
  q[0] = plain_wide(s0, before, k);
  q[1] = plain_wide(s1, s0, k);
  q[2] = plain_wide(s2, s1, k);
  q[3] = plain_wide(s3, s2, k);
  for (int j = 0; j < 4; ++j) store_wide(p + 32 * j, q[j]);
  before = s3;
}

// n >= WIDE_FUSED_MIN bytes, eight blocks in flight.
VESK_WIDE_TARGET uint32_t descramble_and_fold_wide(unsigned char *p, std::size_t n, ScrambleState state, uint32_t crc) {
  const unsigned char key = state.key;
  const __m256i reverse = fold::wide_reverse_mask();
  const __m256i k = _mm256_set1_epi8(static_cast<char>(key));
  __m256i before = _mm256_setzero_si256();
  before = _mm256_insert_epi8(before, static_cast<char>(state.prev1), 31);
  before = _mm256_insert_epi8(before, static_cast<char>(state.prev2), 30);
  __m256i q[4];
  restore8(p, before, k, q);
  __m256i a0 = _mm256_xor_si256(_mm256_shuffle_epi8(q[0], reverse), fold::wide_initial(crc));
  __m256i a1 = _mm256_shuffle_epi8(q[1], reverse);
  __m256i a2 = _mm256_shuffle_epi8(q[2], reverse);
  __m256i a3 = _mm256_shuffle_epi8(q[3], reverse);
  p += 128;
  n -= 128;
  const __m256i k1024 = fold::wide_vector(fold::BY_1024);
  while (n >= 128) {
    restore8(p, before, k, q);
    a0 = _mm256_xor_si256(fold::wide_fold(a0, k1024), _mm256_shuffle_epi8(q[0], reverse));
    a1 = _mm256_xor_si256(fold::wide_fold(a1, k1024), _mm256_shuffle_epi8(q[1], reverse));
    a2 = _mm256_xor_si256(fold::wide_fold(a2, k1024), _mm256_shuffle_epi8(q[2], reverse));
    a3 = _mm256_xor_si256(fold::wide_fold(a3, k1024), _mm256_shuffle_epi8(q[3], reverse));
    p += 128;
    n -= 128;
  }
  return finish_fused(p, n, fold::wide_combine(a0, a1, a2, a3), _mm256_extracti128_si256(before, 1), key);
}

#endif

// Restores the bytes [from, to) of the data in place and continues the CRC over them.
uint32_t descramble_and_check(unsigned char *d, uint64_t from, uint64_t to, ScrambleState state, uint32_t crc) {
  uint64_t i = from;
  if (i == 0) {
    // The first two bytes have no neighbours: p = s ^ k.
    const uint64_t head = to < 2 ? to : 2;
    state = state.moved_to(d, 0, head);
    for (uint64_t j = 0; j < head; ++j) d[j] ^= state.key;
    crc = vesk_crc32_update(d, head, crc);
    i = head;
  }
  if (i == to) return crc;
#if defined(__x86_64__)
  if (vesk_crc32_has_wide() && to - i >= WIDE_FUSED_MIN) return descramble_and_fold_wide(d + i, to - i, state, crc);
  if (vesk_crc32_has_carryless() && to - i >= FUSED_MIN) return descramble_and_fold(d + i, to - i, state, crc);
#endif
  descramble_slice(d, i, to, state);
  return vesk_crc32_update(d + i, to - i, crc);
}

// The relocation records, read beside the data with positioned reads of the same open file
// (never a second open: the name may meanwhile belong to another image). The CRC covers the
// data, not the records, so each record is checked before it is applied, against what the
// writer always produces: positions ascend by at least 8 (one stored address each, never
// overlapping), the stored address and its target lie inside the data, and the 8 bytes at
// the position are buffer 1's address of the target, so that those bytes minus the target
// offset give one and the same base for every record. A record that breaks any of these
// refuses the whole image, and the caller gives the block back: no partly relocated block
// is ever handed out. Since no record overlaps another, the bytes a record checks are still
// the image's own when it is checked.
class RecordStream {
 public:
  RecordStream(int fd, uint64_t count, uint64_t length)
      : fd_(fd),
        left_(count),
        length_(length),
        buffer_(count ? new (std::nothrow) ImageRelocation[count < BATCH ? count : BATCH] : nullptr) {}

  // Stores every address that lies wholly below `end`; false for a bad or missing record.
  bool apply_up_to(unsigned char *data, uint64_t end) {
    std::size_t next = next_;
    uint64_t lowest = lowest_;
    bool ok = true;
    for (;;) {
      if (next == filled_) {
        if (left_ == 0 || !(ok = refill())) break;
        next = 0;
      }
      const uint64_t position = buffer_[next].position;
      const uint64_t target = buffer_[next].target_offset;
      if (position < lowest || position > length_ - IMAGE_ADDRESS_WIDTH || target >= length_) {
        ok = false;
        break;
      }
      if (position + IMAGE_ADDRESS_WIDTH > end) break;
      const uint64_t base = vesk::load<uint64_t>(data + position) - target;
      if (!has_base_) {
        base_ = base;
        has_base_ = true;
      } else if (base != base_) {
        ok = false;
        break;
      }
      vesk::store<unsigned char *>(data + position, data + target);
      lowest = position + IMAGE_ADDRESS_WIDTH;
      ++next;
    }
    next_ = next;
    lowest_ = lowest;
    return ok;
  }

  bool all_applied() const { return left_ == 0 && next_ == filled_; }

 private:
  static constexpr std::size_t BATCH = 4096;

  bool refill() {
    if (!buffer_ || length_ < IMAGE_ADDRESS_WIDTH) return false;
    const std::size_t batch = left_ < BATCH ? static_cast<std::size_t>(left_) : BATCH;
    const std::size_t want = batch * sizeof(ImageRelocation);
    auto *to = reinterpret_cast<unsigned char *>(buffer_.get());
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = pread(fd_, to + got, want - got, static_cast<off_t>(offset_ + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    offset_ += want;
    left_ -= batch;
    filled_ = batch;
    next_ = 0;
    return true;
  }

  int fd_;
  uint64_t left_;
  uint64_t length_;
  std::unique_ptr<ImageRelocation[]> buffer_;
  uint64_t offset_ = IMAGE_HEADER_SIZE;
  std::size_t filled_ = 0;
  std::size_t next_ = 0;
  uint64_t lowest_ = 0;  // the next position must not lie below this
  uint64_t base_ = 0;    // buffer 1's address, as the first record gives it
  bool has_base_ = false;
};

void heap_release(void *block) { std::free(block); }

// One byte's step of the CRC register is an affine map over GF(2), x -> L(x) ^ T[byte], so a
// run of equal bytes is that map raised to the run's length: built by squaring, it gives the
// CRC of any run in a few dozen small steps instead of one step per byte.
struct CrcStep {
  uint32_t column[32];  // L applied to each unit vector
  uint32_t constant;

  uint32_t linear(uint32_t x) const {
    uint32_t r = 0;
    for (int j = 0; j < 32; ++j)
      if ((x >> j) & 1u) r ^= column[j];
    return r;
  }
  uint32_t apply(uint32_t x) const { return linear(x) ^ constant; }
};

// second after first.
CrcStep compose(const CrcStep &second, const CrcStep &first) {
  CrcStep r;
  for (int j = 0; j < 32; ++j) r.column[j] = second.linear(first.column[j]);
  r.constant = second.apply(first.constant);
  return r;
}

uint32_t crc_of_run(uint32_t crc, unsigned char byte, uint64_t count) {
  CrcStep step;
  step.constant = vesk_crc32_tables(&byte, 1, 0);
  for (int j = 0; j < 32; ++j) step.column[j] = vesk_crc32_tables(&byte, 1, uint32_t{1} << j) ^ step.constant;
  CrcStep result;
  for (int j = 0; j < 32; ++j) result.column[j] = uint32_t{1} << j;
  result.constant = 0;
  for (; count; count >>= 1) {
    if (count & 1) result = compose(step, result);
    step = compose(step, step);
  }
  return result.apply(crc);
}

// The data end at `end` (from <= end < length), inside the slice that starts at `from` in
// `state`; the block holds zeros from there on. Restores the bytes read, takes the CRC of
// the rest from what those zeros descramble to (two bytes that depend on the last scrambled
// ones, then the key, over and over), and only when the CRC matches writes that rest and
// stores the remaining addresses.
bool check_short_data(unsigned char *data, uint64_t from, uint64_t end, uint64_t length, ScrambleState state,
                      uint32_t crc, uint32_t expected, RecordStream &records) {
  const ScrambleState at_end = state.moved_to(data, from, end);
  const unsigned char key = state.key;
  if (end > from) crc = descramble_and_check(data, from, end, state, crc);
  if (!records.apply_up_to(data, end)) return false;
  unsigned char tail[2];
  const uint64_t boundary = length - end < 2 ? length - end : 2;
  tail[0] = static_cast<unsigned char>(end >= 2 ? at_end.prev1 ^ at_end.prev2 ^ key : key);  // p[end]; end >= 1 here
  tail[1] = static_cast<unsigned char>(at_end.prev1 ^ key);                                  // p[end + 1]
  crc = vesk_crc32_tables(tail, static_cast<std::size_t>(boundary), crc);
  crc = crc_of_run(crc, key, length - end - boundary);
  if (crc != expected) return false;
  std::memcpy(data + end, tail, static_cast<std::size_t>(boundary));
  std::memset(data + end + boundary, key, static_cast<std::size_t>(length - end - boundary));
  return records.apply_up_to(data, length) && records.all_applied();
}

}  // namespace

void *stateless_calloc(uint64_t length, void * /*context*/) { return std::calloc(length, 1); }

void *brp_restore_dump(const char *path, unsigned char key) {
  return brp_restore_dump_ex(path, key, stateless_calloc, nullptr, heap_release);
}

void *brp_restore_dump_ex(const char *path, unsigned char key, storage_alloc_cb allocate, void *context,
                          storage_free_cb release) {
  return brp_restore_dump_with_reason(path, key, allocate, context, release, nullptr);
}

void *brp_restore_dump_with_reason(const char *path, unsigned char key, storage_alloc_cb allocate, void *context,
                                   storage_free_cb release, LoadFailure *why) {
  if (why) *why = LoadFailure::none;
  if (!allocate) return brp_refuse_load(why, LoadFailure::memory);
  vesk::FilePtr file(std::fopen(path, "rb"));
  if (!file) return brp_refuse_load(why, LoadFailure::open);
  std::FILE *in = file.get();

  StorageImageHeader header{};
  if (std::fread(&header, sizeof header, 1, in) != 1) return brp_refuse_load(why, LoadFailure::header);
  if (header.magic != IMAGE_MAGIC) return brp_refuse_load(why, LoadFailure::magic);
  if (header.data_length == 0) return brp_refuse_load(why, LoadFailure::data_length);
  if (header.crc == 0) return brp_refuse_load(why, LoadFailure::no_crc);
  const uint64_t length = header.data_length;
  const uint64_t relocations = header.relocation_count;
  // Positions ascend by at least 8 and lie inside the data, so there is at most one record
  // per 8 data bytes; a larger count is refused before any memory is asked for.
  if (length > IMAGE_LONGEST_DATA) return brp_refuse_load(why, LoadFailure::data_length);
  if (relocations > length / IMAGE_ADDRESS_WIDTH) return brp_refuse_load(why, LoadFailure::relocation_count);
  if (std::fseek(in, static_cast<long>(relocations * sizeof(ImageRelocation)), SEEK_CUR) != 0)
    return brp_refuse_load(why, LoadFailure::no_data);

  Block block(allocate(length, context), release);
  if (!block.data) return brp_refuse_load(why, LoadFailure::memory);
  auto *data = static_cast<unsigned char *>(block.data);
  RecordStream records(fileno(in), relocations, length);

  // Read, descramble, check and relocate each slice in turn, while it is in cache. A short
  // read is not refused: the rest of the block keeps what the allocate function gave, and
  // the CRC decides. Addresses are stored into a slice only after its CRC was taken, and a
  // failed check gives the whole block back, so the result is as if the check came first.
  uint64_t total_read = 0;
  uint32_t crc = 0;
  ScrambleState state{0, 0, key};
  for (uint64_t from = 0; from < length; from += SLICE) {
    const uint64_t to = length - from > SLICE ? from + SLICE : length;
    const std::size_t got = std::fread(data + from, 1, to - from, in);
    total_read += got;
    if (total_read == 0) return brp_refuse_load(why, LoadFailure::no_data);
    if (got < to - from) {
      // The file ends inside the data; the CRC decides as for any image, but the zeros the
      // rest of the block holds are checked without touching them, so that a damaged header
      // that announces far more data than the file holds costs no more than the file's bytes.
      if (!check_short_data(data, from, from + got, length, state, crc, header.crc, records))
        return brp_refuse_load(why, LoadFailure::cut_data);
      return block.hand_over();
    }
    const ScrambleState next = state.moved_to(data, from, to);
    crc = descramble_and_check(data, from, to, state, crc);
    if (!records.apply_up_to(data, to)) return brp_refuse_load(why, LoadFailure::relocation);
    state = next;
  }
  if (crc != header.crc) return brp_refuse_load(why, LoadFailure::crc);
  if (!records.all_applied()) return brp_refuse_load(why, LoadFailure::relocation);
  return block.hand_over();
}

const char *brp_load_failure_words(LoadFailure failure) {
  switch (failure) {
    case LoadFailure::none:
      return "it loads";
    case LoadFailure::open:
      return "it cannot be opened";
    case LoadFailure::header:
      return "it is shorter than its header";
    case LoadFailure::magic:
      return "it does not begin as its format does";
    case LoadFailure::data_length:
      return "its header announces no data, or more than a storage can hold";
    case LoadFailure::no_crc:
      return "its header carries no CRC";
    case LoadFailure::relocation_count:
      return "its header announces more relocation records than its data can hold";
    case LoadFailure::no_data:
      return "it ends before its data";
    case LoadFailure::cut_data:
      return "it ends inside its data";
    case LoadFailure::memory:
      return "there is no memory for its data";
    case LoadFailure::crc:
      return "the CRC of its data does not match its header";
    case LoadFailure::relocation:
      return "a relocation record is cut short, out of order, outside the data or at odds with the others";
    case LoadFailure::no_address:
      return "its header records no address";
    case LoadFailure::header_size:
      return "its header gives another header size, or more data than a storage can hold";
    case LoadFailure::file_length:
      return "it is shorter than its header says";
    case LoadFailure::mapping:
      return "it cannot be mapped";
    case LoadFailure::address_in_use:
      return "the address it was made for is taken in this process";
    case LoadFailure::region:
      return "the region behind its header does not fit its data";
  }
  return "it is refused";
}
