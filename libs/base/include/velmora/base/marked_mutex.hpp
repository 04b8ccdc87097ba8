#pragma once
// A mutex with the data it guards and a broken mark: a holder whose section is left by an exception sets the mark,
// and it is never cleared. Code that must not go on with data a failed holder may have left half-changed asks
// lock() and gets nothing once the mark is set.
//
// Threads: lock() may be called from any thread; the guard must be released on the thread that took it.

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace velmora {

template <class T>
class MarkedMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      // More exceptions in flight than when the section began: it is being left by one.
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->broken_.store(true);
    }

    T& operator*() { return owner_->data_; }
    T* operator->() { return &owner_->data_; }

   private:
    friend class MarkedMutex;
    explicit Guard(MarkedMutex& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}

    MarkedMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  MarkedMutex() = default;
  explicit MarkedMutex(T data) : data_(std::move(data)) {}

  // The guard, or nothing (the lock released again) when the mark is set, also when it was set while waiting.
  std::optional<Guard> lock() {
    Guard guard(*this);
    if (broken_.load()) return std::nullopt;
    return std::optional<Guard>(std::move(guard));
  }

  bool broken() const { return broken_.load(); }
  // Sets the mark by hand (a holder that found its data inconsistent; tests).
  void mark_broken() { broken_.store(true); }

 private:
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  T data_{};
};

}  // namespace velmora
