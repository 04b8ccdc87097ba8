#pragma once
// Read-write lock for coroutines: many readers or one writer. Fair: requests are served in arrival order, so a
// waiting writer holds back readers that come after it (writers cannot starve).
//
// Threads: every method may be called from any thread; guards may be released on any thread. The RwLock must
// outlive its waiters and guards. Cancellation of a waiting read() or write() takes nothing; requests queued behind
// a cancelled one are served if they now can be.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "velmora/async/detail/waiter.hpp"

namespace velmora::async {

class RwLock final : private detail::WaitOwner {
 public:
  // Shared hold; move-only, released when destroyed (or on unlock()).
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept {
      if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() { unlock(); }
    void unlock() {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->release_read();
    }

   private:
    friend class RwLock;
    explicit ReadGuard(RwLock& lock) : lock_(&lock) {}
    RwLock* lock_;
  };

  // Exclusive hold; move-only, released when destroyed (or on unlock()).
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept {
      if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() { unlock(); }
    void unlock() {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->release_write();
    }

   private:
    friend class RwLock;
    explicit WriteGuard(RwLock& lock) : lock_(&lock) {}
    RwLock* lock_;
  };

  RwLock() = default;
  // Coroutines still waiting end with operation_aborted.
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Shared access, waiting while a writer holds the lock or waits before us.
  boost::asio::awaitable<ReadGuard> read();
  // Exclusive access, waiting while anyone holds the lock or waits before us.
  boost::asio::awaitable<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

 private:
  struct RwWaiter : detail::Waiter {
    explicit RwWaiter(bool w) : writer(w) {}
    bool writer;
  };

  void release_read();
  void release_write();
  // Hands the lock to the requests at the front of the queue that can have it now.
  void grant(detail::ReadyList& ready);
  void cancel_waiter(detail::Waiter& w) override;

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  detail::WaiterList queue_;  // RwWaiter, in arrival order
};

}  // namespace velmora::async
