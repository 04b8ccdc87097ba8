#include "velmora_ui/models/key_event.hpp"

#include <algorithm>
#include <cctype>
#include <deque>

#include "velmora_ui/runtime/completer.hpp"

namespace velmora::ui::models {

std::optional<std::size_t> ToReleaseKeys::slotOf(uint64_t logicalKey) {
  using namespace logical_keys;
  static constexpr uint64_t kOrder[kSlots] = {kShiftLeft, kShiftRight, kControlLeft, kControlRight, kAltLeft,
                                              kAltRight,  kMetaLeft,   kMetaRight,   kSuper};
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (kOrder[i] == logicalKey) return i;
  }
  return std::nullopt;
}

void ToReleaseKeys::hold(const KeyEvent& press) {
  auto slot = slotOf(press.logicalKey);
  if (!slot) return;
  // The same physical and logical key and time stamp as the press.
  slots_[*slot].emplace();
  KeyEvent& release = *slots_[*slot];
  release.kind = KeyKind::kUp;
  release.usbHid = press.usbHid;
  release.logicalKey = press.logicalKey;
  release.timeStamp = press.timeStamp;
}

void ToReleaseKeys::release(const std::function<void(const KeyEvent&)>& callback) const {
  for (const auto& slot : slots_) {
    if (slot) callback(*slot);
  }
}

void ToReleaseKeys::reset() {
  for (auto& slot : slots_) slot.reset();
}

struct KeyboardDispatchQueue::State {
  struct Entry {
    Step step;
    bool isPress = false;
    uint64_t generation = 0;
    runtime::Completer<bool> done;
  };
  std::deque<Entry> queue;
  bool running = false;
  bool ended = false;  // the owner is gone
  uint64_t generation = 0;
};

KeyboardDispatchQueue::KeyboardDispatchQueue(runtime::Scheduler& scheduler)
    : scheduler_(scheduler), state_(std::make_shared<State>()) {}

KeyboardDispatchQueue::~KeyboardDispatchQueue() { state_->ended = true; }

void KeyboardDispatchQueue::releaseFocus() { ++state_->generation; }

uint64_t KeyboardDispatchQueue::generation() const { return state_->generation; }

runtime::Task<bool> KeyboardDispatchQueue::send(Step step, bool isPress) {
  runtime::Completer<bool> done(scheduler_);
  runtime::Task<bool> result = done.task();
  state_->queue.push_back(State::Entry{std::move(step), isPress, state_->generation, done});
  if (!state_->running) {
    state_->running = true;
    // Never inside the caller: a step starts after the operation that queued it has returned.
    scheduler_.post([state = state_] { runtime::start_detached(pump(state)); });
  }
  return result;
}

// Runs the queued steps one after another; a press queued before the focus was released is dropped.
runtime::Task<void> KeyboardDispatchQueue::pump(std::shared_ptr<State> state) {
  while (!state->queue.empty()) {
    auto entry = std::move(state->queue.front());
    state->queue.pop_front();
    if (state->ended) {
      entry.done.complete(false);
      continue;
    }
    if (entry.isPress && entry.generation != state->generation) {
      entry.done.complete(true);
      continue;
    }
    runtime::Task<bool> call = entry.step();
    const bool ok = co_await call;
    entry.done.complete(ok);
  }
  state->running = false;
}

ListSearchAction TimeoutStringBuffer::input(const std::string& text, runtime::TimePoint now) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  ListSearchAction action = ListSearchAction::search;
  if (now - last_ > kTimeout) {
    buffer_ = lower;
  } else if (lower != buffer_) {
    buffer_ += lower;
  } else {
    action = ListSearchAction::next;
  }
  last_ = now;
  return action;
}

}  // namespace velmora::ui::models
