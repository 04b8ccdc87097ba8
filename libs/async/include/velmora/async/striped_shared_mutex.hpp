#pragma once
// A shared mutex for tables that many threads read at once and few write: each reader counts itself in a stripe
// of its own thread (a cache line apart from the others), so that concurrent readers write no common memory; a
// writer raises its flag, then waits until every stripe is empty. Writers therefore pay for all the stripes, and
// readers arriving while a writer holds or waits step back until it is done.
//
// Meets the SharedMutex requirements used by std::shared_lock and std::unique_lock (lock, unlock, lock_shared,
// unlock_shared, try_lock, try_lock_shared). A shared hold is released on the thread that took it (the stripe is the
// thread's): hold it across no suspension point of a coroutine.
//
// Threads: any, at once.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace velmora::async {

class StripedSharedMutex {
 public:
  static constexpr std::size_t kStripes = 16;

  StripedSharedMutex() = default;
  StripedSharedMutex(const StripedSharedMutex&) = delete;
  StripedSharedMutex& operator=(const StripedSharedMutex&) = delete;

  void lock_shared() {
    auto& readers = stripes_[stripe()].readers;
    for (;;) {
      // The count is published before the flag is read (and the writer's flag before it reads the counts): either
      // the writer sees this reader or this reader sees the writer.
      readers.fetch_add(1, std::memory_order_seq_cst);
      if (!writer_.load(std::memory_order_seq_cst)) return;
      readers.fetch_sub(1, std::memory_order_release);
      writer_.wait(true, std::memory_order_acquire);
    }
  }

  bool try_lock_shared() {
    auto& readers = stripes_[stripe()].readers;
    readers.fetch_add(1, std::memory_order_seq_cst);
    if (!writer_.load(std::memory_order_seq_cst)) return true;
    readers.fetch_sub(1, std::memory_order_release);
    return false;
  }

  void unlock_shared() { stripes_[stripe()].readers.fetch_sub(1, std::memory_order_release); }

  void lock() {
    writers_.lock();
    writer_.store(true, std::memory_order_seq_cst);
    for (auto& s : stripes_) {
      while (s.readers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    }
  }

  bool try_lock() {
    if (!writers_.try_lock()) return false;
    writer_.store(true, std::memory_order_seq_cst);
    for (auto& s : stripes_) {
      if (s.readers.load(std::memory_order_seq_cst) != 0) {
        release_writer();
        return false;
      }
    }
    return true;
  }

  void unlock() { release_writer(); }

 private:
  struct alignas(64) Stripe {
    std::atomic<std::uint32_t> readers{0};
  };

  void release_writer() {
    writer_.store(false, std::memory_order_release);
    writer_.notify_all();
    writers_.unlock();
  }

  // Threads take stripes in the order they first read, so up to kStripes threads never share one.
  static std::size_t stripe() {
    static std::atomic<std::size_t> next{0};
    static thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return mine;
  }

  std::array<Stripe, kStripes> stripes_{};
  alignas(64) std::atomic<bool> writer_{false};
  std::mutex writers_;
};

}  // namespace velmora::async
