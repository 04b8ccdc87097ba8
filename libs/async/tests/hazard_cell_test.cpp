// Hazard cells: a record a thread has protected survives its retirement until that thread lets go; a thread
// that ends while it protects one lets go of it.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "velmora/async/hazard_cell.hpp"

namespace {

using namespace velmora::async;

std::atomic<int> g_freed{0};

struct Counted {
  int value = 0;
  explicit Counted(int v) : value(v) {}
  ~Counted() { g_freed.fetch_add(1); }
};

TEST(HazardCell, AProtectedRecordOutlivesItsRetirementUntilTheReaderLetsGo) {
  g_freed = 0;
  std::atomic<const Counted*> source{new Counted(1)};
  RetiredRecords<Counted> retired;
  std::latch is_protected(1), retired_now(1), released(1);
  int seen = 0;
  std::thread reader([&] {
    HazardCell& cell = this_thread_hazard_cell();
    const Counted* record = protect_record(cell, source);
    is_protected.count_down();
    retired_now.wait();
    seen = record->value;  // freed already if the retirement ignored the cell (ASan reports it)
    clear_hazard(cell);
    released.count_down();
    retired_now.wait();
  });
  is_protected.wait();
  const Counted* old = source.exchange(new Counted(2));
  retired.retire(old);
  EXPECT_EQ(g_freed.load(), 0);
  EXPECT_EQ(retired.pending(), 1u);
  retired_now.count_down();
  released.wait();
  EXPECT_EQ(seen, 1);
  retired.retire(nullptr);  // a later retirement frees what nobody names any more
  EXPECT_EQ(g_freed.load(), 1);
  EXPECT_EQ(retired.pending(), 0u);
  reader.join();
  delete source.load();
}

TEST(HazardCell, AThreadEndingWhileItProtectsARecordReleasesIt) {
  g_freed = 0;
  std::atomic<const Counted*> source{new Counted(1)};
  RetiredRecords<Counted> retired;
  const HazardCell* mine = &this_thread_hazard_cell();
  std::thread reader([&] {
    HazardCell& cell = this_thread_hazard_cell();
    EXPECT_EQ(&this_thread_hazard_cell(), &cell);  // one cell per thread
    EXPECT_NE(&cell, mine);
    (void)protect_record(cell, source);
  });
  reader.join();
  retired.retire(source.exchange(nullptr));
  EXPECT_EQ(g_freed.load(), 1);
  EXPECT_EQ(retired.pending(), 0u);
}

TEST(HazardCell, RecordsNobodyProtectsAreFreedAtOnce) {
  g_freed = 0;
  RetiredRecords<Counted> retired;
  HazardCell& cell = this_thread_hazard_cell();
  std::atomic<const Counted*> kept{new Counted(1)};
  (void)protect_record(cell, kept);
  const Counted* protected_one = kept.exchange(nullptr);
  retired.retire(protected_one);
  retired.retire(new Counted(2));
  EXPECT_EQ(g_freed.load(), 1);  // the unprotected one
  clear_hazard(cell);
  retired.retire(nullptr);
  EXPECT_EQ(g_freed.load(), 2);
}

}  // namespace
