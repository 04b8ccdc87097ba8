#pragma once
// A fixed window of the last N unsigned 32-bit samples with a running sum: a connection's round-trip times (15)
// and its pinger's ping outcomes (100). One writer pushes; any thread may read the mean (possibly one push stale).

#include <array>
#include <atomic>
#include <cstdint>

namespace tarnwick::tunnel {

template <std::uint32_t N>
class SampleWindow {
 public:
  void push(std::uint32_t sample) {
    const std::uint32_t index = next_index_.fetch_add(1, std::memory_order_relaxed);
    std::uint32_t c = count_.load(std::memory_order_relaxed);
    if (c < N) count_.store(c + 1, std::memory_order_relaxed);
    const std::uint32_t old = samples_[index % N].exchange(sample, std::memory_order_relaxed);
    // The sum wraps like the cells it adds up; the difference keeps it exact while it fits.
    sum_.fetch_add(sample - old, std::memory_order_relaxed);
  }
  // sum / count in integer arithmetic; 0 without samples.
  std::uint32_t mean() const {
    const std::uint32_t c = count_.load(std::memory_order_relaxed);
    return c == 0 ? 0 : sum_.load(std::memory_order_relaxed) / c;
  }
  std::uint32_t count() const { return count_.load(std::memory_order_relaxed); }
  std::uint32_t sum() const { return sum_.load(std::memory_order_relaxed); }
  static constexpr std::uint32_t size() { return N; }

 private:
  std::array<std::atomic<std::uint32_t>, N> samples_{};
  std::atomic<std::uint32_t> next_index_{0};
  std::atomic<std::uint32_t> sum_{0};
  std::atomic<std::uint32_t> count_{0};
};

}  // namespace tarnwick::tunnel
