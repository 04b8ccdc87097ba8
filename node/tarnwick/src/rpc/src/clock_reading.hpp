#pragma once
// Fewer clock reads on the call path: a call reads the precise clock for its start and its end, and reuses the
// start where another precise reading would follow it moments later.

#include <chrono>

#include "velmora/async/clock.hpp"

namespace tarnwick::rpc::detail {

// The time on `clock` given a steady_clock reading just taken: the real clock reads steady_clock itself, so the
// reading serves; any other clock (a manual one in tests) is read.
inline velmora::async::MonoTime now_on(const velmora::async::Clock& clock,
                                       std::chrono::steady_clock::time_point steady_now) {
  return &clock == &velmora::async::real_clock() ? steady_now : clock.now();
}

}  // namespace tarnwick::rpc::detail
