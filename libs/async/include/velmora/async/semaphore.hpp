#pragma once
// Semaphore and mutex for coroutines: waiting for a permit suspends the coroutine, never the thread.
//
// Semaphore(n) holds n permits; acquire() takes one, waiting in FIFO order while none is free; try_acquire() takes
// one only if it is free right now. A Permit gives its permit back when destroyed. Mutex is a one-permit semaphore
// whose guard is a MutexGuard.
//
// Threads: every method may be called from any thread; a Permit or guard may be released on any thread, and the
// next waiter resumes on its own executor. The Semaphore must outlive its waiters and its permits.
// Cancellation of a waiting acquire() takes nothing: a permit handed to it at the same moment goes to the next
// waiter. Nothing is promised about permits of coroutines destroyed while their io_context is torn down.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "velmora/async/detail/waiter.hpp"

namespace velmora::async {

class Semaphore final : private detail::WaitOwner {
 public:
  // One permit of a Semaphore; move-only, gives the permit back when destroyed (or on release()).
  class Permit {
   public:
    Permit(Permit&& other) noexcept : semaphore_(std::exchange(other.semaphore_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        semaphore_ = std::exchange(other.semaphore_, nullptr);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    // Gives the permit back now; afterwards the Permit holds nothing.
    void release() {
      if (semaphore_ != nullptr) std::exchange(semaphore_, nullptr)->release_one();
    }

   private:
    friend class Semaphore;
    explicit Permit(Semaphore& semaphore) : semaphore_(&semaphore) {}
    Semaphore* semaphore_;
  };

  explicit Semaphore(std::size_t permits = 1) : available_(permits) {}
  // Coroutines still waiting end with operation_aborted.
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes a permit, waiting (first come, first served) while none is free.
  boost::asio::awaitable<Permit> acquire();
  // Takes a permit if one is free and nobody waits; never waits.
  std::optional<Permit> try_acquire();
  // Adds permits (handing them to waiters first).
  void add_permits(std::size_t count);
  // Permits free right now.
  std::size_t available() const;

 private:
  void release_one();
  void cancel_waiter(detail::Waiter& w) override;

  mutable std::mutex mutex_;
  std::size_t available_;
  detail::WaiterList waiters_;  // only while available_ == 0
};

// Held lock of a Mutex; unlocks when destroyed (or on unlock()).
class MutexGuard {
 public:
  void unlock() { permit_.release(); }

 private:
  friend class Mutex;
  explicit MutexGuard(Semaphore::Permit permit) : permit_(std::move(permit)) {}
  Semaphore::Permit permit_;
};

class Mutex {
 public:
  // Locks, waiting (first come, first served) while another holder has it. Not recursive: locking again from the
  // holder waits forever.
  boost::asio::awaitable<MutexGuard> lock();
  // Locks if it is free right now.
  std::optional<MutexGuard> try_lock();
  bool is_locked() const { return semaphore_.available() == 0; }

 private:
  Semaphore semaphore_{1};
};

}  // namespace velmora::async
