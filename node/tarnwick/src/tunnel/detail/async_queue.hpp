#pragma once
// A first-in first-out queue between tasks on any threads: any number of senders, one receiver.
//
// With a capacity, send() waits while the queue is full; without one (0) it never waits. close() (by the
// receiver) makes every waiting and later send fail and drops what is queued; senders_gone() (when the last
// sending handle goes away) lets the receiver drain what is queued and then see the end. Waits resume on the
// waiting task's executor and can be cancelled. A small stand-in for the coroutine runtime's channels.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "tunnel/detail/notifier.hpp"

namespace tarnwick::tunnel::detail {

template <class T>
class AsyncQueue {
 public:
  explicit AsyncQueue(std::size_t capacity = 0) : capacity_(capacity) {}

  // Queues `value` without waiting; gives it back when the queue is closed or full.
  std::optional<T> try_send(T value) {
    std::shared_ptr<Notifier> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || (capacity_ != 0 && items_.size() >= capacity_)) return std::optional<T>(std::move(value));
      items_.push_back(std::move(value));
      wake = take_receiver_waker();
    }
    if (wake) wake->notify();
    return std::nullopt;
  }

  // Waits for room, then queues `value`. Gives the value back when the queue is closed.
  boost::asio::awaitable<std::optional<T>> send(T value) {
    auto ex = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Notifier> mine;
    for (;;) {
      std::shared_ptr<Notifier> wake;
      {
        std::lock_guard lock(mutex_);
        if (closed_) co_return std::optional<T>(std::move(value));
        if (capacity_ == 0 || items_.size() < capacity_) {
          items_.push_back(std::move(value));
          wake = take_receiver_waker();
        } else {
          if (!mine) mine = std::make_shared<Notifier>(ex);
          sender_waiters_.push_back(mine);
        }
      }
      if (!mine || wake) {
        if (wake) wake->notify();
        co_return std::nullopt;
      }
      if (!co_await mine->wait()) co_return std::optional<T>(std::move(value));
    }
  }

  // The next item, or none once the queue is closed, or the senders are gone and it is empty.
  boost::asio::awaitable<std::optional<T>> receive() {
    std::shared_ptr<Notifier> receiver;
    {
      std::lock_guard lock(mutex_);
      receiver = receiver_;
    }
    if (!receiver) {
      auto fresh = std::make_shared<Notifier>(co_await boost::asio::this_coro::executor);
      std::lock_guard lock(mutex_);
      if (!receiver_) receiver_ = fresh;
      receiver = receiver_;
    }
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          T value = std::move(items_.front());
          items_.pop_front();
          receiver_waiting_ = false;
          // Waking every waiting sender lets them race for the free slot; a sender that was cancelled while
          // waiting can then never swallow the only wake-up.
          for (auto& w : sender_waiters_) w->notify();
          sender_waiters_.clear();
          co_return std::optional<T>(std::move(value));
        }
        if (closed_ || senders_gone_) co_return std::nullopt;
        receiver_waiting_ = true;
      }
      if (!co_await receiver->wait()) co_return std::nullopt;
    }
  }

  // Takes an item without waiting.
  std::optional<T> try_receive() {
    std::vector<std::shared_ptr<Notifier>> wake;
    std::optional<T> value;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return std::nullopt;
      value.emplace(std::move(items_.front()));
      items_.pop_front();
      wake.swap(sender_waiters_);
    }
    for (auto& w : wake) w->notify();
    return value;
  }

  void close() {
    std::deque<T> dropped;
    std::vector<std::shared_ptr<Notifier>> wake;
    std::shared_ptr<Notifier> receiver;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(items_);
      wake.swap(sender_waiters_);
      receiver = receiver_;
    }
    for (auto& w : wake) w->notify();
    if (receiver) receiver->notify();
  }

  void set_senders_gone() {
    std::shared_ptr<Notifier> receiver;
    {
      std::lock_guard lock(mutex_);
      senders_gone_ = true;
      receiver = receiver_;
    }
    if (receiver) receiver->notify();
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  std::shared_ptr<Notifier> take_receiver_waker() {
    if (!receiver_waiting_) return nullptr;
    receiver_waiting_ = false;
    return receiver_;
  }

  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::deque<T> items_;
  bool closed_ = false;
  bool senders_gone_ = false;
  bool receiver_waiting_ = false;
  std::shared_ptr<Notifier> receiver_;
  std::vector<std::shared_ptr<Notifier>> sender_waiters_;
};

}  // namespace tarnwick::tunnel::detail
