#pragma once
// The time-outs of many calls kept by one task: each call enters its deadline and leaves it when it ends; the
// sweeper sleeps until the earliest deadline and hands every call whose time has come to `expire`, once. A call
// wakes the sweeper only when its deadline comes before the one the sweeper sleeps until, so calls that end in
// time cost no timer, no task and no cancellation of their own (a race against a timer per call cost all three).
// A deadline taken out before the sweeper saw it still sets the time it sleeps until, so a run of calls that each
// end at once wakes it once per time-out rather than once per call.
//
// Threads: add, remove and running may be called from any thread; run() is one task on a single-threaded
// executor (or a strand); `expire` is called in that task, outside the lock.

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "velmora/async/clock.hpp"
#include "velmora/async/notifier.hpp"
#include "velmora/async/select.hpp"

namespace tarnwick::rpc {

template <class Item>
class DeadlineSweeper {
  struct Entry {
    Item item;
    bool expired = false;
  };

 public:
  using Handle = typename std::multimap<velmora::async::MonoTime, Entry>::iterator;

  // Enters a deadline.
  Handle add(velmora::async::MonoTime deadline, Item item) {
    bool earlier = false;
    Handle handle;
    {
      std::lock_guard lock(mutex_);
      if (spare_.empty()) {
        handle = entries_.emplace(deadline, Entry{std::move(item), false});
      } else {
        // A node a finished call left behind: no allocation for the deadlines of calls that keep coming.
        auto node = std::move(spare_.back());
        spare_.pop_back();
        node.key() = deadline;
        node.mapped() = Entry{std::move(item), false};
        handle = entries_.insert(std::move(node));
      }
      if (deadline < armed_) {
        armed_ = deadline;
        earlier = true;
      }
    }
    if (earlier) changed_.notify_one();
    return handle;
  }

  // Takes a deadline out (its call ended, in time or not).
  void remove(Handle handle) {
    std::lock_guard lock(mutex_);
    auto node = entries_.extract(handle);
    if (spare_.size() < kSpareNodes) {
      node.mapped().item = Item{};  // what the item holds goes now, not when the node is used again
      spare_.push_back(std::move(node));
    }
  }

  // Deadlines entered and not yet taken out (for tests and diagnostics).
  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

  // True while run() serves the deadlines (from its start on).
  bool running() const { return running_.load(std::memory_order_acquire); }
  void mark_running() { running_.store(true, std::memory_order_release); }

  // Serves the deadlines until cancelled. `expire(Item&)` gets a copy of each item whose deadline has come.
  template <class Expire>
  boost::asio::awaitable<void> run(velmora::async::Clock& clock, Expire expire) {
    for (;;) {
      std::vector<Item> due;
      std::optional<velmora::async::MonoTime> next;
      {
        std::lock_guard lock(mutex_);
        const auto now = clock.now();
        auto it = entries_.begin();
        for (; it != entries_.end() && it->first <= now; ++it) {
          if (!it->second.expired) {
            it->second.expired = true;
            due.push_back(it->second.item);
          }
        }
        if (it != entries_.end()) {
          next = it->first;
        } else if (armed_ > now && armed_ != velmora::async::MonoTime::max()) {
          // The deadline that woke us left before we looked (its call ended at once). Sleeping until it anyway
          // keeps the later deadlines of the calls that follow from waking us one by one.
          next = armed_;
        }
        armed_ = next.value_or(velmora::async::MonoTime::max());
      }
      for (auto& item : due) expire(item);
      if (!next) {
        co_await changed_.wait();
      } else {
        auto sleep = clock.sleep_until_or_cancelled(*next);
        auto woken = changed_.wait();
        (void)co_await velmora::async::select(std::move(sleep), std::move(woken));
      }
    }
  }

 private:
  // Nodes kept for reuse: as many as calls that usually overlap, so a burst does not keep its peak for good.
  static constexpr std::size_t kSpareNodes = 16;

  mutable std::mutex mutex_;
  std::multimap<velmora::async::MonoTime, Entry> entries_;
  std::vector<typename std::multimap<velmora::async::MonoTime, Entry>::node_type> spare_;
  velmora::async::MonoTime armed_ = velmora::async::MonoTime::max();  // the deadline run() sleeps until
  velmora::async::Notifier changed_;
  std::atomic<bool> running_{false};
};

}  // namespace tarnwick::rpc
