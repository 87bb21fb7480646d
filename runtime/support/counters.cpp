// Two fixed tables of 1,024 slots, open addressing with linear probing. Nothing allocates,
// so a rule evaluation pays one clock read and a short probe.
#include "counters.h"

#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

static_assert(sizeof(VeskCounterSlot) == 16);
static_assert(__builtin_offsetof(VeskCounterSlot, id) == 0);
static_assert(__builtin_offsetof(VeskCounterSlot, total) == 8);

constexpr uint32_t SLOTS = VESK_COUNTER_SLOTS;
static_assert((SLOTS & (SLOTS - 1)) == 0, "the hash masks with SLOTS - 1");

// A held id and its slot number.
struct Held {
  uint32_t id;
  uint32_t slot;
};

struct CounterTable {
  VeskCounterSlot slots[SLOTS];
  VeskCounterSlot *order[SLOTS];  // slots in the order their ids first appeared
  uint32_t count;
  // A full table holds the same ids until the next reset, and a storage of more rules than
  // slots asks for the others at every evaluation: in a full table no slot is free, so a
  // probe for an id it does not hold would walk all 1,024 slots. The ids are therefore
  // sorted here when the table fills, and a full table finds or refuses an id with a binary
  // search (at most 11 steps).
  Held held[SLOTS];
};

CounterTable g_rules;
CounterTable g_debug;
uint64_t g_script_total;
uint64_t g_pd_total;

// The two switches vesk_counter_saver_set_active sets; timing runs only while both are on
// (what each stands for is the caller's). While it is off, savetimer, the adds, the reset
// and the iteration do nothing; savetimer_alltime, get_differ, the reads by position and
// the plain request counters below work either way.
struct TimingSwitches {
  int first;
  int second;
};
TimingSwitches g_timing;

uint64_t g_requests;
uint64_t g_packets_request;
uint64_t g_packets_total;
uint64_t g_connections;

bool timing_on() { return g_timing.first != 0 && g_timing.second != 0; }

// Elapsed time since start; a start in the future (another clock, a stale value) is 0
// rather than a wrapped-around huge total.
uint64_t elapsed(uint64_t now, uint64_t start) { return now >= start ? now - start : 0; }

constexpr uint32_t hash_long(uint32_t id) {
  const uint32_t h = ((id >> 16) - 0x5128012Du) ^ id ^ 0xFED3AED7u;
  const uint32_t k = (h >> 8) & (h + 0x1FFu) & 0x1FFu;
  return ((h ^ 0xFEDCA987u) + 6u * k) & (SLOTS - 1);
}
static_assert(hash_long(0) < SLOTS && hash_long(0xFFFFFFFFu) < SLOTS);

void sort_held(CounterTable &t) {
  for (uint32_t i = 0; i < SLOTS; ++i) t.held[i] = {t.order[i]->id, static_cast<uint32_t>(t.order[i] - t.slots)};
  std::sort(t.held, t.held + SLOTS, [](const Held &a, const Held &b) { return a.id < b.id; });
}

VeskCounterSlot *find_in_full(CounterTable &t, uint32_t id) {
  const Held *begin = t.held, *end = t.held + SLOTS;
  const Held *h = std::lower_bound(begin, end, id, [](const Held &held, uint32_t key) { return held.id < key; });
  return h != end && h->id == id ? &t.slots[h->slot] : nullptr;
}

int add_to(CounterTable &t, uint32_t id, uint64_t start) {
  if (!timing_on()) return 1;
  // Id 0 marks a free slot, so it cannot be stored; a rule without an id is not timed.
  if (id == 0) return 1;
  // A full table refuses the ids it does not hold, and keeps accumulating those it holds.
  if (t.count >= SLOTS) {
    VeskCounterSlot *s = find_in_full(t, id);
    if (s == nullptr) return 0;
    s->total += elapsed(vesk_rdtsc(), start);
    return 1;
  }
  const uint64_t now = vesk_rdtsc();
  uint32_t slot = hash_long(id);
  // A table that is not full has a free slot, so the probe ends within one turn.
  for (uint32_t step = 0; step < SLOTS; ++step, slot = (slot + 1) & (SLOTS - 1)) {
    VeskCounterSlot &s = t.slots[slot];
    if (s.id == id) {
      s.total += elapsed(now, start);
      return 1;
    }
    if (s.id == 0) {
      s.id = id;
      s.total = elapsed(now, start);
      t.order[t.count++] = &s;
      if (t.count == SLOTS) sort_held(t);
      return 1;
    }
  }
  return 0;
}

const VeskCounterSlot *at(const CounterTable &t, uint32_t position) {
  return position < t.count ? t.order[position] : nullptr;
}

const VeskCounterSlot *iterate(const CounterTable &t, uint32_t *position) {
  if (position == nullptr || !timing_on()) return nullptr;
  const VeskCounterSlot *s = at(t, *position);
  if (s != nullptr) ++*position;
  return s;
}

void add_total(uint64_t &total, uint64_t *start) {
  if (!timing_on() || start == nullptr) return;
  const uint64_t now = vesk_rdtsc();
  total += elapsed(now, *start);
  *start = now;
}

}  // namespace

extern "C" {

uint64_t vesk_rdtsc(void) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void vesk_counter_saver_set_active(int a, int b) { g_timing = {a, b}; }

int vesk_counter_saver_is_active(void) { return timing_on() ? 1 : 0; }

void vesk_counter_saver_reset(void) {
  if (!timing_on()) return;
  g_script_total = 0;
  g_pd_total = 0;
  std::memset(&g_rules, 0, sizeof g_rules);
  std::memset(&g_debug, 0, sizeof g_debug);
}

void vesk_counter_saver_savetimer(uint64_t *start) {
  if (timing_on() && start != nullptr) *start = vesk_rdtsc();
}

void vesk_counter_saver_savetimer_alltime(uint64_t *start) {
  if (start != nullptr) *start = vesk_rdtsc();
}

uint64_t vesk_counter_saver_get_differ(uint64_t start) { return elapsed(vesk_rdtsc(), start); }

int vesk_counter_saver_add_rule(uint32_t id, uint64_t start) { return add_to(g_rules, id, start); }
int vesk_dbgcounter_saver_add_rule(uint32_t id, uint64_t start) { return add_to(g_debug, id, start); }

void vesk_counter_saver_add_script(uint64_t *start) { add_total(g_script_total, start); }
void vesk_counter_saver_add_pd(uint64_t *start) { add_total(g_pd_total, start); }
uint64_t vesk_counter_saver_global_counter_get(void) { return g_script_total; }
uint64_t vesk_counter_saver_global_counter_in_pd_get(void) { return g_pd_total; }

const VeskCounterSlot *vesk_counter_saver_iterate(uint32_t *position) { return iterate(g_rules, position); }
const VeskCounterSlot *vesk_dbgcounter_saver_iterate(uint32_t *position) { return iterate(g_debug, position); }
const VeskCounterSlot *vesk_counter_saver_index(uint32_t position) { return at(g_rules, position); }
const VeskCounterSlot *vesk_dbgcounter_saver_index(uint32_t position) { return at(g_debug, position); }
uint32_t vesk_counter_saver_get_items(void) { return g_rules.count; }
uint32_t vesk_dbgcounter_saver_get_items(void) { return g_debug.count; }
uint32_t vesk_counter_saver_hash_long(uint32_t id) { return hash_long(id); }

void vesk_packets_stats_rinit(void) {
  ++g_requests;
  g_packets_request = 0;
}

void vesk_packets_stats_new_sent(void) {
  ++g_packets_request;
  ++g_packets_total;
}

uint64_t vesk_packets_stats_get_rinit_cnt(void) { return g_requests; }

uint64_t vesk_packets_stats_by_id(int index) {
  if (index == 0) return g_packets_request;
  if (index == 1) return g_packets_total;
  return 0;
}

void vesk_connections_stats_new_conn(void) { ++g_connections; }
uint64_t vesk_connections_stats_get_total(void) { return g_connections; }

}  // extern "C"
