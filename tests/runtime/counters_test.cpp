// Timing counters: the parts the C interface test does not reach (probe wrap-around, the
// switches around reset and the timers, the global totals).
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "counters.h"

namespace {

struct Counters : ::testing::Test {
  void SetUp() override {
    vesk_counter_saver_set_active(1, 1);
    vesk_counter_saver_reset();
  }
  void TearDown() override {
    vesk_counter_saver_set_active(1, 1);
    vesk_counter_saver_reset();
    vesk_counter_saver_set_active(0, 0);
  }
};

// First id at or after from whose home slot is slot.
uint32_t id_with_home(uint32_t slot, uint32_t from) {
  for (uint32_t id = from;; ++id)
    if (vesk_counter_saver_hash_long(id) == slot) return id;
}

TEST_F(Counters, HashSpreadsOverAllSlots) {
  std::set<uint32_t> slots;
  for (uint32_t id = 1; id <= 200000; ++id) {
    const uint32_t s = vesk_counter_saver_hash_long(id);
    ASSERT_LT(s, VESK_COUNTER_SLOTS);
    slots.insert(s);
  }
  EXPECT_EQ(slots.size(), VESK_COUNTER_SLOTS);
}

TEST_F(Counters, ProbingWrapsFromTheLastSlotToTheFirst) {
  const uint32_t a = id_with_home(VESK_COUNTER_SLOTS - 1, 1);
  const uint32_t b = id_with_home(VESK_COUNTER_SLOTS - 1, a + 1);
  ASSERT_EQ(vesk_counter_saver_add_rule(a, vesk_rdtsc()), 1);
  ASSERT_EQ(vesk_counter_saver_add_rule(b, vesk_rdtsc()), 1);
  const VeskCounterSlot *sa = vesk_counter_saver_index(0), *sb = vesk_counter_saver_index(1);
  ASSERT_NE(sa, nullptr);
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(sa->id, a);
  EXPECT_EQ(sb->id, b);
  EXPECT_EQ(sb, sa - (VESK_COUNTER_SLOTS - 1));  // slot 0 of the same table
  // Both are still found after the wrap: adding again takes no new slot.
  EXPECT_EQ(vesk_counter_saver_add_rule(b, vesk_rdtsc()), 1);
  EXPECT_EQ(vesk_counter_saver_get_items(), 2u);
}

TEST_F(Counters, ResetWhileInactiveKeepsEverything) {
  uint64_t start = vesk_rdtsc() - 1000;
  vesk_counter_saver_add_pd(&start);
  ASSERT_EQ(vesk_counter_saver_add_rule(42, vesk_rdtsc()), 1);
  vesk_counter_saver_set_active(1, 0);
  vesk_counter_saver_reset();
  vesk_counter_saver_set_active(1, 1);
  EXPECT_EQ(vesk_counter_saver_get_items(), 1u);
  EXPECT_GE(vesk_counter_saver_global_counter_in_pd_get(), 1000u);
}

TEST_F(Counters, TimersFollowTheSwitches) {
  uint64_t start = 7;
  vesk_counter_saver_set_active(0, 1);
  vesk_counter_saver_savetimer(&start);
  EXPECT_EQ(start, 7u);
  vesk_counter_saver_savetimer_alltime(&start);
  EXPECT_NE(start, 7u);
  uint64_t total_start = vesk_rdtsc() - 1000;
  vesk_counter_saver_add_script(&total_start);
  vesk_counter_saver_set_active(1, 1);
  EXPECT_EQ(vesk_counter_saver_global_counter_get(), 0u);

  vesk_counter_saver_savetimer(&start);
  EXPECT_LE(start, vesk_rdtsc());
}

TEST_F(Counters, GlobalTotalsAddAndRestartTheTimer) {
  uint64_t start = vesk_rdtsc() - 2000;
  vesk_counter_saver_add_script(&start);
  const uint64_t first = vesk_counter_saver_global_counter_get();
  EXPECT_GE(first, 2000u);
  EXPECT_GE(start, vesk_rdtsc() - 1000000000u);  // start moved to "now"

  uint64_t future = vesk_rdtsc() + 1000000000000ull;
  vesk_counter_saver_add_script(&future);
  EXPECT_EQ(vesk_counter_saver_global_counter_get(), first);
  EXPECT_EQ(vesk_counter_saver_global_counter_in_pd_get(), 0u);
}

TEST_F(Counters, IterationNeedsBothSwitchesButIndexDoesNot) {
  ASSERT_EQ(vesk_dbgcounter_saver_add_rule(9, vesk_rdtsc()), 1);
  vesk_counter_saver_set_active(0, 0);
  uint32_t position = 0;
  EXPECT_EQ(vesk_dbgcounter_saver_iterate(&position), nullptr);
  EXPECT_EQ(position, 0u);
  ASSERT_NE(vesk_dbgcounter_saver_index(0), nullptr);
  EXPECT_EQ(vesk_dbgcounter_saver_index(0)->id, 9u);
  EXPECT_EQ(vesk_dbgcounter_saver_index(1), nullptr);
  EXPECT_EQ(vesk_counter_saver_get_items(), 0u);
}

TEST_F(Counters, FullDebugTableStillAccumulatesHeldIds) {
  for (uint32_t id = 5000; id < 5000 + VESK_COUNTER_SLOTS; ++id)
    ASSERT_EQ(vesk_dbgcounter_saver_add_rule(id, vesk_rdtsc()), 1);
  EXPECT_EQ(vesk_dbgcounter_saver_add_rule(1, vesk_rdtsc()), 0);
  EXPECT_EQ(vesk_dbgcounter_saver_add_rule(0, vesk_rdtsc()), 1);
  const VeskCounterSlot *last = vesk_dbgcounter_saver_index(VESK_COUNTER_SLOTS - 1);
  ASSERT_NE(last, nullptr);
  const uint64_t before = last->total;
  EXPECT_EQ(vesk_dbgcounter_saver_add_rule(last->id, vesk_rdtsc() - 100), 1);
  EXPECT_GE(last->total, before + 100);
  EXPECT_EQ(vesk_counter_saver_get_items(), 0u);  // the rule table is separate
}

// Once a table is full, the ids it holds, their slots and their order stay as they are:
// other ids are refused, held ids (colliding ones, and ones that wrapped round to slot 0,
// included) keep accumulating, and a reset lets a new set of ids fill it again.
TEST_F(Counters, FullTableKeepsItsIdsTheirSlotsAndTheirOrder) {
  using Add = int (*)(uint32_t, uint64_t);
  using At = const VeskCounterSlot *(*)(uint32_t);
  using Items = uint32_t (*)();
  const struct {
    const char *table;
    Add add;
    At at;
    Items items;
  } tables[] = {
      {"rule table", vesk_counter_saver_add_rule, vesk_counter_saver_index, vesk_counter_saver_get_items},
      {"debug table", vesk_dbgcounter_saver_add_rule, vesk_dbgcounter_saver_index, vesk_dbgcounter_saver_get_items},
  };
  for (const auto &t : tables) {
    for (const uint32_t first : {700000u, 900000u}) {  // two fills, a reset between them
      SCOPED_TRACE(std::string(t.table) + ", ids from " + std::to_string(first));
      // A run of ids that share the last home slot, so that they wrap round, then plain ids.
      std::vector<uint32_t> ids;
      for (uint32_t id = first; ids.size() < 40; id = id_with_home(VESK_COUNTER_SLOTS - 1, id) + 1)
        ids.push_back(id_with_home(VESK_COUNTER_SLOTS - 1, id));
      for (uint32_t id = first + 1; ids.size() < VESK_COUNTER_SLOTS; ++id)
        if (vesk_counter_saver_hash_long(id) != VESK_COUNTER_SLOTS - 1) ids.push_back(id);
      for (uint32_t id : ids) ASSERT_EQ(t.add(id, vesk_rdtsc()), 1);
      ASSERT_EQ(t.items(), VESK_COUNTER_SLOTS);
      std::vector<const VeskCounterSlot *> slots;
      for (uint32_t i = 0; i < VESK_COUNTER_SLOTS; ++i) {
        slots.push_back(t.at(i));
        ASSERT_EQ(slots.back()->id, ids[i]);
      }

      // Ids spread over the whole range, and more ids of the crowded home slot.
      std::vector<uint32_t> others = {UINT32_MAX};
      for (uint32_t i = 1; i < 3 * VESK_COUNTER_SLOTS; ++i) others.push_back(i * 7919u);
      for (uint32_t id = first + 50000; others.size() < 3 * VESK_COUNTER_SLOTS + 20; ++id)
        others.push_back(id = id_with_home(VESK_COUNTER_SLOTS - 1, id));
      const std::set<uint32_t> held(ids.begin(), ids.end());
      for (uint32_t other : others) {
        if (held.count(other) == 0) {
          EXPECT_EQ(t.add(other, vesk_rdtsc()), 0) << other;
        }
      }
      for (uint32_t i = 0; i < VESK_COUNTER_SLOTS; ++i) {
        const uint64_t before = slots[i]->total;
        ASSERT_EQ(t.add(ids[i], vesk_rdtsc() - 100), 1) << ids[i];
        EXPECT_GE(slots[i]->total, before + 100) << ids[i];
      }
      EXPECT_EQ(t.items(), VESK_COUNTER_SLOTS);
      for (uint32_t i = 0; i < VESK_COUNTER_SLOTS; ++i) EXPECT_EQ(t.at(i), slots[i]);
      vesk_counter_saver_reset();
    }
  }
}

}  // namespace
