#pragma once
// A trailing debouncer on the window's scheduler: a value that differs from the one it holds becomes its value and
// (re)starts the quiet time; when the quiet time passes without another change, the action runs once with the value.
// Handing it the value it holds changes nothing. UI thread only.

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "velmora/ui/runtime/scheduler.hpp"

namespace velmora::ui::runtime {

template <class T>
class Debouncer {
 public:
  Debouncer(Scheduler& scheduler, std::chrono::milliseconds quiet, T initial, std::function<void(T)> action)
      : scheduler_(scheduler), quiet_(quiet), value_(std::move(initial)), action_(std::move(action)) {}
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  const T& value() const { return value_; }
  bool pending() const { return pending_; }

  void set(T value) {
    if (value == value_) return;
    value_ = std::move(value);
    restart();
  }
  // Restarts the quiet time with the value held (a caller that counts its own changes).
  void restart() {
    pending_ = true;
    timer_ = ScopedTimer(scheduler_.post_after(quiet_, [this] { fire(); }));
  }
  // Takes `value` as the one it holds without running anything (a pending run is dropped).
  void seed(T value) {
    cancel();
    value_ = std::move(value);
  }
  // Stops a pending run; nothing runs.
  void cancel() {
    pending_ = false;
    timer_ = ScopedTimer();
  }
  // Runs a pending action now instead of after the quiet time; true when one was pending.
  bool flush() {
    if (!pending_) return false;
    timer_ = ScopedTimer();
    fire();
    return true;
  }

 private:
  void fire() {
    pending_ = false;
    if (action_) action_(value_);
  }

  Scheduler& scheduler_;
  std::chrono::milliseconds quiet_;
  T value_;
  std::function<void(T)> action_;
  bool pending_ = false;
  ScopedTimer timer_;
};

}  // namespace velmora::ui::runtime
