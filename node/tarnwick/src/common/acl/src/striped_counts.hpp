#pragma once
// Counting helpers shared by the rule statistics and the processor's counters: counts are split over stripes, one
// chosen per thread, so that threads judging packets at once do not write the same cache line; sums saturate.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace tarnwick::acl::detail {

inline constexpr std::uint64_t kCountMax = std::numeric_limits<std::uint64_t>::max();

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kCountMax - b ? kCountMax : a + b; }

inline void saturating_add(std::atomic<std::uint64_t>& cell, std::uint64_t n) {
  std::uint64_t v = cell.load(std::memory_order_relaxed);
  // Far below the top, concurrent adds of less than 2^32 each cannot pass it: one locked add, without the retries a
  // compare-and-swap makes when other threads count into the same cell.
  constexpr std::uint64_t kPlainBelow = std::uint64_t{1} << 63;
  if (v < kPlainBelow && n < (std::uint64_t{1} << 32)) {
    cell.fetch_add(n, std::memory_order_relaxed);
    return;
  }
  while (v != kCountMax && !cell.compare_exchange_weak(v, saturating_add(v, n), std::memory_order_relaxed)) {
  }
}

// This thread's stripe number (taken modulo the stripe count by the caller). Threads take numbers in the order
// they first count, so that up to a stripe count of threads never share a stripe (hashed ids collided often).
inline std::size_t thread_stripe() {
  static std::atomic<std::size_t> next{0};
  static thread_local const std::size_t stripe = next.fetch_add(1, std::memory_order_relaxed);
  return stripe;
}

}  // namespace tarnwick::acl::detail
