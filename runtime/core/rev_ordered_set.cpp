// Reverse-ordered set. Entries are stored reversed so that a probe can be compared from its
// last character backwards; the item array and the entries may live in a region, where
// every pointer sits at an arbitrary address, so the array is only touched through
// vesk::load_ptr / store_ptr and raw byte moves.
#include "rev_ordered_set.h"

#include <cstdlib>
#include <cstring>

#include "brp_alloc.h"
#include "unaligned.h"

namespace {

constexpr std::size_t ITEM_SIZE = sizeof(void *);

void *allocate(void *region, uint64_t n) { return region ? brp_malloc(region, n) : std::malloc(n); }
void release(void *region, void *p) {
  if (region)
    brp_free(region, p);
  else
    std::free(p);
}

const char *item(const RevOrderedSet *set, uint32_t i) { return vesk::load_ptr<const char>(set->items, i); }

// Both comparisons share the loop; they differ only in what a longer probe means.
template <bool PARTIAL>
int rev_compare(const char *stored, const char *last, uint32_t length) {
  std::size_t i = 0;
  for (; stored[i] != '\0' && length > 0; ++i, --length) {
    const auto s = static_cast<signed char>(stored[i]);
    const auto p = static_cast<signed char>(*(last - i));
    if (s < p) return -1;
    if (s > p) return 1;
  }
  if (stored[i] != '\0') return 1;
  if constexpr (!PARTIAL) {
    if (length > 0) return -1;
  }
  return 0;
}

template <bool PARTIAL>
uint32_t search(const RevOrderedSet *set, const char *last, uint32_t length, int *not_found) {
  uint32_t lo = 0;
  uint32_t hi = set->count;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) >> 1;
    const int c = rev_compare<PARTIAL>(item(set, mid), last, length);
    if (c == 0) {
      *not_found = 0;
      return mid;
    }
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  *not_found = 1;
  return lo;
}

// The searches read the probe from its last character; an empty probe is never read.
const char *last_of(const char *text, uint32_t length) { return length ? text + (length - 1) : text; }

}  // namespace

int vesk_default_rev_compare_keys(const char *stored, const char *last, uint32_t length) {
  return rev_compare<false>(stored, last, length);
}

int vesk_partial_rev_compare_keys(const char *stored, const char *last, uint32_t length) {
  return rev_compare<true>(stored, last, length);
}

uint32_t vesk_rev_ordered_sub_find(const RevOrderedSet *set, const char *last, uint32_t length, int *not_found) {
  return search<false>(set, last, length, not_found);
}

uint32_t vesk_rev_ordered_sub_find_partial(const RevOrderedSet *set, const char *last, uint32_t length,
                                           int *not_found) {
  return search<true>(set, last, length, not_found);
}

int vesk_initialize_rev_ordered_set(RevOrderedSet *set, int32_t capacity, void *region) {
  // The array size is a 32-bit quantity in the stored format; a capacity whose size does not
  // fit would wrap to a short array that inserts then overrun.
  if (capacity < 0 || capacity > INT32_MAX / static_cast<int32_t>(ITEM_SIZE)) return -1;
  const int32_t size = capacity * static_cast<int32_t>(ITEM_SIZE);
  void *items = nullptr;
  if (region) {
    items = brp_calloc(region, capacity, static_cast<int32_t>(ITEM_SIZE));
    if (items == nullptr) return -1;
  } else {
    items = std::calloc(static_cast<std::size_t>(size), 1);
    if (items == nullptr && size != 0) return -1;
  }
  set->items = static_cast<unsigned char *>(items);
  set->count = 0;
  set->capacity = static_cast<uint32_t>(capacity);
  set->region = region;
  return 0;
}

void vesk_deallocated_rev_ordered_set(RevOrderedSet *set) {
  // The record keeps items, capacity and region: callers only drop it afterwards.
  while (set->count > 0) {
    const uint32_t last = set->count - 1;
    release(set->region, const_cast<char *>(item(set, last)));
    set->count = last;
  }
  release(set->region, set->items);
}

int32_t vesk_rev_ordered_set_insert(RevOrderedSet *set, const char *text, uint32_t length) {
  int not_found = 1;
  const uint32_t at = search<false>(set, last_of(text, length), length, &not_found);
  if (!not_found) return static_cast<int32_t>(at);
  if (set->count >= set->capacity) return -1;
  // Allocate before moving anything, so a failure leaves the set as it was. The region
  // sees the same single request either way, so builds stay byte-identical.
  auto *copy = static_cast<char *>(allocate(set->region, uint64_t{length} + 1));
  if (copy == nullptr) return -1;
  for (uint32_t i = 0; i < length; ++i) copy[i] = text[length - 1 - i];
  copy[length] = '\0';
  unsigned char *slot = set->items + std::size_t{at} * ITEM_SIZE;
  std::memmove(slot + ITEM_SIZE, slot, std::size_t{set->count - at} * ITEM_SIZE);
  vesk::store_ptr<char>(set->items, at, copy);
  set->count = set->count + 1;
  return static_cast<int32_t>(at);
}

int32_t vesk_rev_ordered_find(const RevOrderedSet *set, const char *text, uint32_t length) {
  int not_found = 1;
  const uint32_t at = search<false>(set, last_of(text, length), length, &not_found);
  return not_found ? -1 : static_cast<int32_t>(at);
}

int32_t vesk_rev_ordered_find_partial(const RevOrderedSet *set, const char *text, uint32_t length) {
  // The partial comparison is not consistent with the set's order, so this reports an
  // entry only if the search path happens to meet it; callers rely on exactly this.
  int not_found = 1;
  const uint32_t at = search<true>(set, last_of(text, length), length, &not_found);
  return not_found ? -1 : static_cast<int32_t>(at);
}

const char *vesk_rev_ordered_set_item(const RevOrderedSet *set, uint32_t i) {
  if (set->items == nullptr || i >= set->count) return nullptr;
  return item(set, i);
}

int copy_rev_ordered_set_from_list(RevOrderedSet *destination, const RevOrderedSet *source, void *region) {
  const uint32_t capacity = source->capacity;
  const uint32_t count = source->count;
  if (vesk_initialize_rev_ordered_set(destination, static_cast<int32_t>(capacity), region) != 0) return -1;
  destination->count = count;
  // From the last entry down: the region sees the same order of requests in every build.
  for (uint32_t i = count; i-- > 0;) {
    const char *text = item(source, i);
    char *copy = region ? brp_strdup(region, text) : strdup(text);
    if (copy == nullptr) return -1;
    vesk::store_ptr<char>(destination->items, i, copy);
  }
  return 0;
}
