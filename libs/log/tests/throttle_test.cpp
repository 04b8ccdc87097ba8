#include "velmora/log/throttle.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace velmora::log {
namespace {

using namespace std::chrono_literals;

TEST(LogThrottle, OncePerIntervalWithTheCountHeldBack) {
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  struct Step {
    std::chrono::steady_clock::duration at;
    std::optional<std::uint64_t> passes;
  };
  const Step steps[] = {
      {0s, 1},             // the first call ever passes
      {1s, std::nullopt},  // within the interval: held back and counted
      {4s, std::nullopt},
      {10s, 3},  // the interval ran out: this call and the two held back
      {19s, std::nullopt},
      {5s, std::nullopt},  // the clock went back: no time passed
      {20s, 3},
      {600s, 1},
  };
  LogThrottle throttle(10s);
  for (const Step& step : steps) {
    EXPECT_EQ(throttle_tick(throttle, start + step.at), step.passes) << (step.at / 1s);
  }
}

}  // namespace
}  // namespace velmora::log
