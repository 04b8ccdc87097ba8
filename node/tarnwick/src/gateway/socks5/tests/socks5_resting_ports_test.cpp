/*
 * Drives RestingPorts with made-up times, so two-minute rests are checked without waiting or
 * reading a clock. One test walks a single object through a table of releases and questions, where
 * each step depends on those before it; the other covers releases whose stamps arrive out of
 * order.
 */
#include "tarnwick/gateway/socks5_resting_ports.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::gateway::socks5 {
namespace {

using namespace std::chrono_literals;
using Time = RestingPorts::Time;

const Time t0 = Time{} + 1000s;

TEST(Socks5RestingPorts, APortRestsForItsTimeFromItsLatestRelease) {
  struct Step {
    std::string what;
    enum { Release, Ask } kind;
    std::uint16_t port;
    std::chrono::seconds at;
    bool resting = false;     // Ask
    std::size_t count = 0;    // Ask: ports resting then
  };
  // Times are offsets from t0 and may step back. The release at 60s rests until 180s and the one
  // at 170s until 290s, so at 181s the first queue item is dropped while the port still rests.
  const std::vector<Step> steps = {
      {"never released", Step::Ask, 40000, 0s, false, 0},
      {"release 40000", Step::Release, 40000, 0s},
      {"at once", Step::Ask, 40000, 0s, true, 1},
      {"another port", Step::Ask, 40001, 0s, false, 1},
      {"just before the end", Step::Ask, 40000, 119s, true, 1},
      {"release 40001", Step::Release, 40001, 60s},
      {"at the end", Step::Ask, 40000, 120s, false, 1},
      {"the later one still rests", Step::Ask, 40001, 179s, true, 1},
      {"released again", Step::Release, 40001, 170s},
      {"the first release's end passed", Step::Ask, 40001, 181s, true, 1},
      {"the second's end", Step::Ask, 40001, 290s, false, 0},
      {"after the queue emptied", Step::Ask, 40000, 300s, false, 0},
      {"release once more", Step::Release, 40000, 300s},
      {"rests anew", Step::Ask, 40000, 301s, true, 1},
  };
  RestingPorts ports(120s);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.kind == Step::Release) {
      ports.released(step.port, t0 + step.at);
      continue;
    }
    EXPECT_EQ(ports.resting(step.port, t0 + step.at), step.resting);
    // Counts ports, not releases: 40001 is queued twice after its second release but counts once.
    EXPECT_EQ(ports.size(t0 + step.at), step.count);
  }
}

// Threads read the clock before taking the lock: a release stamped earlier than the one before it must neither end
// early nor end the other's rest.
TEST(Socks5RestingPorts, AReleaseStampedBeforeThePreviousOneRestsAsLong) {
  RestingPorts ports(120s);
  ports.released(40002, t0 + 10s);
  // Its own end would be 125s, but it is raised to the 130s of the release before it. That keeps
  // the queue sorted by end, which clearing from the front relies on.
  ports.released(40004, t0 + 5s);
  EXPECT_TRUE(ports.resting(40002, t0 + 129s));
  EXPECT_TRUE(ports.resting(40004, t0 + 129s));
  EXPECT_FALSE(ports.resting(40002, t0 + 130s));
  EXPECT_EQ(ports.size(t0 + 130s), 0u);
}

}  // namespace
}  // namespace tarnwick::gateway::socks5
