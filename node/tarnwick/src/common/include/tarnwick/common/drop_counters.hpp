#pragma once
// Per-reason counters of dropped input: one relaxed atomic per reason, readable from any thread while the owner
// counts. `Reason` is an enumeration with a last member `Count` and a `drop_reason_name(Reason)` found by lookup;
// the names are those the debug form prints.
//
//   enum class FooDrop : std::uint8_t { TooShort, BadHeader, Count };
//   std::string_view drop_reason_name(FooDrop);
//   common::DropCounters<FooDrop> drops;  drops.add(FooDrop::TooShort);  drops.get(FooDrop::TooShort) == 1

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::common {

template <class Reason>
concept DropReason = requires(Reason r) {
  { drop_reason_name(r) } -> std::convertible_to<std::string_view>;
  Reason::Count;
};

template <DropReason Reason>
inline constexpr std::size_t kDropReasons = static_cast<std::size_t>(Reason::Count);

// The counts at one moment (each read on its own: a snapshot taken while others count may mix moments).
template <DropReason Reason>
struct DropCounts {
  std::array<std::uint64_t, kDropReasons<Reason>> counts{};
  std::uint64_t get(Reason r) const { return counts[static_cast<std::size_t>(r)]; }
  std::uint64_t total() const {
    std::uint64_t sum = 0;
    for (auto c : counts) sum += c;
    return sum;
  }
  bool operator==(const DropCounts&) const = default;
};

template <DropReason Reason>
class DropCounters {
 public:
  using Snapshot = DropCounts<Reason>;

  void add(Reason r, std::uint64_t n = 1) {
    counts_[static_cast<std::size_t>(r)].fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t get(Reason r) const { return counts_[static_cast<std::size_t>(r)].load(std::memory_order_relaxed); }

  Snapshot snapshot() const {
    Snapshot s;
    for (std::size_t i = 0; i < kDropReasons<Reason>; ++i) s.counts[i] = counts_[i].load(std::memory_order_relaxed);
    return s;
  }

 private:
  std::array<std::atomic<std::uint64_t>, kDropReasons<Reason>> counts_{};
};

// `{too_short: 2, ring_full: 1}`: the reasons with a non-zero count, in declaration order; `{}` when none.
template <DropReason Reason>
std::string debug_string(const DropCounts<Reason>& snapshot) {
  std::string out = "{";
  bool first = true;
  for (std::size_t i = 0; i < kDropReasons<Reason>; ++i) {
    if (snapshot.counts[i] == 0) continue;
    if (!first) out += ", ";
    first = false;
    out += drop_reason_name(static_cast<Reason>(i));
    out += ": " + std::to_string(snapshot.counts[i]);
  }
  return out + "}";
}

}  // namespace tarnwick::common
