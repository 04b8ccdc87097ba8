#pragma once
// A cached copy of a small value whose source is slow to read (the configuration: a lock, a string copy, a parse)
// and changes rarely, for readers on every packet.
//
// Each change of the source bumps a version. A copy is filled with the version read *before* the source was read,
// so a copy filled from a value that was replaced while it was being read carries an old version and is read
// again by the next reader, instead of standing in for the new value. A plain "drop the copy on change" cache
// loses that race: the reader reads the old value, the writer drops the copy, the reader stores the old value.
//
// Readers write no shared memory (the copy sits behind a sequence counter, not a reference-counted pointer), so
// threads reading at once do not contend for one cache line. Fillers take turns under a lock.
//
// Threads: `get` and `source_changed` may be called from any thread. The writer changes the source first and calls
// `source_changed` after, so a `get` that starts after `source_changed` returned sees the new value.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace tarnwick::global_ctx {

template <class T>
class VersionedCell {
  static_assert(std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T>,
                "the copy is moved as plain words");

 public:
  // The cached copy when it is of the current version, else `read()`'s answer, cached under the version it was
  // read at (unless a copy of a later version is there already).
  template <class Read>
  T get(Read&& read) const {
    const std::uint64_t version = version_.load(std::memory_order_acquire);
    T cached;
    if (load_copy(version, cached)) return cached;
    T fresh = std::forward<Read>(read)();
    std::lock_guard lock(fill_mutex_);
    const std::uint64_t filled = filled_version_.load(std::memory_order_relaxed);
    if (filled == kNothing || filled < version) store_copy(version, fresh);
    return fresh;
  }

  // Every copy filled before this call is stale.
  void source_changed() { version_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  static constexpr std::uint64_t kNothing = ~std::uint64_t{0};
  static constexpr std::size_t kWords = (sizeof(T) + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);
  using Words = std::array<std::uint64_t, kWords>;

  // Into `out`, not through an optional around T: the copy's bytes then move once, as whole words (byte-wise
  // copies into the nested optionals made loads wait on the stores they overlapped, on every packet).
  bool load_copy(std::uint64_t version, T& out) const {
    for (int attempt = 0; attempt < 4; ++attempt) {
      const std::uint64_t before = sequence_.load(std::memory_order_acquire);
      if (before & 1) continue;  // a fill is being written
      const std::uint64_t filled = filled_version_.load(std::memory_order_relaxed);
      Words words;
      for (std::size_t i = 0; i < kWords; ++i) words[i] = words_[i].load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (sequence_.load(std::memory_order_relaxed) != before) continue;
      if (filled != version) return false;
      std::memcpy(static_cast<void*>(&out), words.data(), sizeof(T));
      return true;
    }
    return false;  // fills keep landing: read the source instead of waiting
  }

  // Under fill_mutex_.
  void store_copy(std::uint64_t version, const T& value) const {
    Words words{};
    std::memcpy(words.data(), &value, sizeof(T));
    const std::uint64_t s = sequence_.load(std::memory_order_relaxed);
    sequence_.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    filled_version_.store(version, std::memory_order_relaxed);
    for (std::size_t i = 0; i < kWords; ++i) words_[i].store(words[i], std::memory_order_relaxed);
    sequence_.store(s + 2, std::memory_order_release);
  }

  mutable std::mutex fill_mutex_;
  mutable std::atomic<std::uint64_t> sequence_{0};  // odd while a fill is being written
  mutable std::atomic<std::uint64_t> filled_version_{kNothing};
  mutable std::array<std::atomic<std::uint64_t>, kWords> words_{};
  std::atomic<std::uint64_t> version_{0};
};

}  // namespace tarnwick::global_ctx
