#pragma once
// An observable value: views and models listen to it and are told of every change. UI thread only.
//
// Listeners run synchronously inside set(), in the order they subscribed. A listener may unsubscribe itself or
// others, subscribe new ones (they hear the next change) or set the value again (the listeners then hear the
// newer value too, in order). Destroying the Subscription ends the listening; it may outlive the value.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace velmora::ui::runtime {

class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, {})) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::exchange(other.cancel_, {});
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset() {
    if (auto cancel = std::exchange(cancel_, {})) cancel();
  }

 private:
  std::function<void()> cancel_;
};

template <class T>
class Observable {
 public:
  Observable() = default;
  explicit Observable(T value) : value_(std::move(value)) {}
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  const T& get() const { return value_; }
  const T& operator()() const { return value_; }

  // Stores `value`; listeners hear it only when it differs from the stored one.
  void set(T value) {
    if (value_ == value) return;
    value_ = std::move(value);
    notify();
  }

  // Tells the listeners of the current value even when it did not change (after an in-place update).
  void refresh() { notify(); }

  // Changes the value in place and tells the listeners.
  template <class F>
  void update(F&& change) {
    std::forward<F>(change)(value_);
    notify();
  }

  [[nodiscard]] Subscription listen(std::function<void(const T&)> listener) {
    const std::uint64_t id = listeners_->next_id++;
    listeners_->entries.push_back({id, std::make_shared<std::function<void(const T&)>>(std::move(listener))});
    std::weak_ptr<Listeners> weak = listeners_;
    return Subscription([weak, id] {
      if (auto listeners = weak.lock()) std::erase_if(listeners->entries, [id](const auto& e) { return e.id == id; });
    });
  }

  std::size_t listener_count() const { return listeners_->entries.size(); }

 private:
  struct Entry {
    std::uint64_t id;
    std::shared_ptr<std::function<void(const T&)>> fn;
  };
  struct Listeners {
    std::vector<Entry> entries;
    std::uint64_t next_id = 0;
  };

  void notify() {
    // A copy of the list, so listeners may change it; one removed meanwhile is skipped.
    const std::vector<Entry> snapshot = listeners_->entries;
    for (const Entry& entry : snapshot) {
      const bool still_listening = std::any_of(listeners_->entries.begin(), listeners_->entries.end(),
                                               [&](const Entry& e) { return e.id == entry.id; });
      if (still_listening) (*entry.fn)(value_);
    }
  }

  T value_{};
  std::shared_ptr<Listeners> listeners_ = std::make_shared<Listeners>();
};

}  // namespace velmora::ui::runtime
