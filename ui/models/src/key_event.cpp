#include "velmora/ui/models/key_event.hpp"

#include <deque>
#include <optional>

#include "velmora/ui/runtime/completer.hpp"
#include "velmora/base/text_case.hpp"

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
  std::optional<Entry> current;  // the step running now
  // The steps' runner, owned here so that the queue can stop it: a step may wait for an answer that never comes
  // (a core reply on a port that closed with its window), and a detached runner would stay suspended for good.
  runtime::Task<void> pump;
  bool running = false;
  bool start_waiting = false;  // the runner's start was posted and has not happened yet
  bool ended = false;  // the owner is gone
  uint64_t generation = 0;

  void finishCurrent(bool ok) {
    if (!current) return;
    current->done.complete(ok);
    current.reset();
  }
};

KeyboardDispatchQueue::KeyboardDispatchQueue(runtime::Scheduler& scheduler)
    : scheduler_(scheduler), state_(std::make_shared<State>()) {}

KeyboardDispatchQueue::~KeyboardDispatchQueue() {
  state_->ended = true;
  // Ends the running step's wait (the call itself reached the core when the step started).
  runtime::Task<void> pump = std::move(state_->pump);
  pump.cancel();
  state_->finishCurrent(false);
  for (State::Entry& entry : std::exchange(state_->queue, {})) entry.done.complete(false);
}

void KeyboardDispatchQueue::releaseFocus() { ++state_->generation; }

uint64_t KeyboardDispatchQueue::generation() const { return state_->generation; }

runtime::Task<bool> KeyboardDispatchQueue::send(Step step, bool isPress) {
  runtime::Completer<bool> done(scheduler_);
  runtime::Task<bool> result = done.task();
  state_->queue.push_back(State::Entry{std::move(step), isPress, state_->generation, done});
  if (!state_->running) {
    state_->running = true;
    state_->start_waiting = true;
    // Never inside the caller: a step starts after the operation that queued it has returned.
    scheduler_.post([state = state_] { start(state); });
  }
  return result;
}

void KeyboardDispatchQueue::startWaiting() { start(state_); }

void KeyboardDispatchQueue::start(const std::shared_ptr<State>& state) {
  if (!state->start_waiting || state->ended) return;
  state->start_waiting = false;
  runtime::Task<void> started = pump(state);
  // A step that ended the queue while it started leaves nobody to stop the runner: dropping it here does.
  if (!state->ended) state->pump = std::move(started);
}

// Runs the queued steps one after another; a press queued before the focus was released is dropped.
runtime::Task<void> KeyboardDispatchQueue::pump(std::shared_ptr<State> state) {
  while (!state->queue.empty()) {
    state->current.emplace(std::move(state->queue.front()));
    state->queue.pop_front();
    if (state->ended) {
      state->finishCurrent(false);
      continue;
    }
    if (state->current->isPress && state->current->generation != state->generation) {
      state->finishCurrent(true);
      continue;
    }
    // The step's callable lives in this frame: the queue may drop its entry while the step runs.
    Step step = std::move(state->current->step);
    runtime::Task<bool> call = step();
    const bool ok = co_await call;
    state->finishCurrent(ok);
  }
  state->running = false;
}

ListSearchAction TimeoutStringBuffer::input(const std::string& text, runtime::TimePoint now) {
  const std::string lower = velmora::ascii_lower(text);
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
