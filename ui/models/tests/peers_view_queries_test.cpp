// The online-query cadence of a shown peer list, on the manual clock: all shown ids at once after a load, the
// periodic queries (20 s and at most 3 on the public server, 6 s without limit elsewhere), none without the focus
// and up to 3 again after it returns, the visible set after a second of stillness, never an empty set.

#include <gtest/gtest.h>

#include "velmora/ui/models/peers_view_queries.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::models {
namespace {

using namespace std::chrono_literals;
using Ids = std::vector<std::string>;

struct Cycle {
  explicit Cycle(bool public_server) {
    PeersViewQueries::Deps deps;
    deps.scheduler = &scheduler;
    deps.queryOnlines = [this](Ids ids) { sent.emplace_back(scheduler.now() - start, std::move(ids)); };
    deps.isUsingPublicServer = [public_server]() -> runtime::Task<bool> { co_return public_server; };
    queries = std::make_unique<PeersViewQueries>(std::move(deps));
  }
  // The times of the queries sent, in whole milliseconds since the start.
  std::vector<long> times() const {
    std::vector<long> out;
    for (const auto& [at, ids] : sent) {
      out.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(at).count()));
    }
    return out;
  }
  runtime::ManualScheduler scheduler;
  runtime::TimePoint start = scheduler.now();
  std::vector<std::pair<runtime::SchedulerClock::duration, Ids>> sent;
  std::unique_ptr<PeersViewQueries> queries;
};

TEST(PeersViewQueriesTest, OnThePublicServerALoadIsAskedAtOnceThenAtMostThreeTimes20sApart) {
  Cycle c(true);
  EXPECT_EQ(c.queries->queryInterval(), 20s);
  c.queries->onLoad({"b", "a"});
  ASSERT_EQ(c.sent.size(), 1u);
  EXPECT_EQ(c.sent[0].second, (Ids{"a", "b"}));
  c.scheduler.advance(100s);
  // The first tick at or after each 20 s since the last periodic one (the ticks are 300 ms apart).
  EXPECT_EQ(c.times(), (std::vector<long>{0, 20100, 40200, 60300}));

  // Without the focus nothing; with it back, up to three more.
  c.queries->onWindowFocus(false);
  c.scheduler.advance(60s);
  EXPECT_EQ(c.sent.size(), 4u);
  c.queries->onWindowFocus(true);
  c.scheduler.advance(100s);
  EXPECT_EQ(c.sent.size(), 7u);
  EXPECT_EQ(c.sent.back().second, (Ids{"a", "b"}));
}

TEST(PeersViewQueriesTest, ElsewhereEverySixSecondsWithoutLimit) {
  Cycle c(false);
  c.scheduler.run_pending();
  EXPECT_EQ(c.queries->queryInterval(), 6s);
  c.queries->onLoad({"a"});
  c.scheduler.advance(60100ms);
  EXPECT_EQ(c.sent.size(), 11u) << "the load's and ten periodic ones";
  c.queries->onWindowFocus(false);
  c.scheduler.advance(30s);
  EXPECT_EQ(c.sent.size(), 11u) << "not while the window lacks the focus";
}

TEST(PeersViewQueriesTest, TheVisibleSetIsAskedForOnceStillForASecondAndAnEmptySetNever) {
  Cycle c(true);
  c.queries->onLoad({});
  c.scheduler.advance(30s);
  EXPECT_TRUE(c.sent.empty()) << "no query for an empty set";

  c.queries->onVisibilityChanged("a", 1.0);
  c.scheduler.advance(900ms);
  c.queries->onVisibilityChanged("b", 0.5);
  c.queries->onVisibilityChanged("c", PeersViewQueries::kVisibleFraction);  // not above: not on screen
  c.scheduler.advance(900ms);
  EXPECT_TRUE(c.sent.empty()) << "the set has not been still for a second";
  c.scheduler.advance(700ms);
  // The immediate query, and at the next tick the periodic one of the same ids it made due.
  ASSERT_EQ(c.sent.size(), 2u);
  EXPECT_EQ(c.sent[0].second, (Ids{"a", "b"}));
  EXPECT_EQ(c.sent[1].second, (Ids{"a", "b"}));
  EXPECT_EQ(c.times()[1] - c.times()[0], 300);

  c.queries->onVisibilityChanged("a", 0.0);
  EXPECT_EQ(c.queries->visibleIds(), (std::set<std::string>{"b"}));
  c.scheduler.advance(2s);
  ASSERT_EQ(c.sent.size(), 4u);
  EXPECT_EQ(c.sent[2].second, (Ids{"b"}));

  // A reload resets the visible set to every shown id.
  c.queries->onLoad({"x", "y"});
  ASSERT_EQ(c.sent.size(), 5u);
  EXPECT_EQ(c.sent[4].second, (Ids{"x", "y"}));
  c.queries.reset();
  c.scheduler.advance(60s);
  EXPECT_EQ(c.sent.size(), 5u) << "the cycle ends with its list";
}

}  // namespace
}  // namespace velmora::ui::models
