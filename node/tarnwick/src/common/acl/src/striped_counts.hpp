#pragma once
// Counting helpers shared by the rule statistics and the processor's counters: counts are split over stripes, one
// per thread, so that threads judging packets at once do not write the same cache line; sums saturate.
//
// A thread holds a stripe number of its own while it lives (numbers are handed back when a thread ends and reused
// by the next): up to a table's stripe count less one, the thread is the only writer of its stripe in every
// table, so it counts with a plain load and store (no locked instruction). Threads beyond that share the last
// stripe and count with atomic adds.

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

// For a cell only this thread writes (readers load it at any time).
inline void saturating_add_owned(std::atomic<std::uint64_t>& cell, std::uint64_t n) {
  cell.store(saturating_add(cell.load(std::memory_order_relaxed), n), std::memory_order_relaxed);
}

// Takes this thread's stripe number (kept until the thread ends).
std::size_t take_thread_stripe();

// This thread's stripe number, unique among the live threads that count. A plain thread-local copy serves every
// call after the first (the number's holder has a destructor, and a thread-local with one is reached through a
// guarded call each time).
inline std::size_t thread_stripe() {
  constexpr std::size_t kNone = ~std::size_t{0};
  static thread_local std::size_t mine = kNone;
  if (mine == kNone) [[unlikely]] mine = take_thread_stripe();
  return mine;
}

// The stripe of `stripes` this thread counts in, and whether it is the stripe's only writer.
struct StripeChoice {
  std::size_t index;
  bool owned;
};
inline StripeChoice choose_stripe(std::size_t stripes) {
  const std::size_t n = thread_stripe();
  if (n + 1 < stripes) return {n, true};
  return {stripes - 1, false};
}

inline void count_into(std::atomic<std::uint64_t>& cell, std::uint64_t n, bool owned) {
  if (owned) {
    saturating_add_owned(cell, n);
  } else {
    saturating_add(cell, n);
  }
}

}  // namespace tarnwick::acl::detail
