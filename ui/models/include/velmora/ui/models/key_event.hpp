#pragma once
// A key event as the session view hands it to the input model, the modifier keys it tracks, and the small helpers of
// the keyboard side: the held-modifier slots, the one-after-another dispatch queue of product mode and the list
// search's type-ahead buffer.

#include <array>
#include <memory>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::models {

enum class KeyKind { kDown, kRepeat, kUp };

// The logical keys the input model recognises (the view maps its window system's keys onto these ids; other keys
// keep any id the view gives them, 0 when unknown). A letter's id is its lower-case character code.
namespace logical_keys {
inline constexpr uint64_t kShiftLeft = 0x200000102;
inline constexpr uint64_t kShiftRight = 0x200000103;
inline constexpr uint64_t kControlLeft = 0x200000100;
inline constexpr uint64_t kControlRight = 0x200000101;
inline constexpr uint64_t kAltLeft = 0x200000104;
inline constexpr uint64_t kAltRight = 0x200000105;
inline constexpr uint64_t kMetaLeft = 0x200000106;
inline constexpr uint64_t kMetaRight = 0x200000107;
inline constexpr uint64_t kSuper = 0x200000108;
inline constexpr uint64_t kKeyG = 'g';
}  // namespace logical_keys

struct KeyEvent {
  KeyKind kind = KeyKind::kDown;
  uint32_t usbHid = 0;      // usage page in the upper bits, usage id in the low 16; 0 when unknown
  uint64_t logicalKey = 0;  // 0 when unknown
  std::optional<std::string> character;
  bool synthesized = false;  // made to bring the key state in line, not by a key action
  std::chrono::milliseconds timeStamp{0};
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// Lock-key bits of a key call (bit 0 is never set).
inline constexpr int kCapsLockBit = 2;
inline constexpr int kNumLockBit = 4;
inline constexpr int kScrollLockBit = 8;

// The modifier keys that are held, as releases made from their presses. Slot order: left shift, right shift, left
// ctrl, right ctrl, left alt, right alt, left meta, right meta, super.
class ToReleaseKeys {
 public:
  static constexpr std::size_t kSlots = 9;
  // The slot of a modifier key, or none for other keys.
  static std::optional<std::size_t> slotOf(uint64_t logicalKey);
  void hold(const KeyEvent& press);
  void drop(std::size_t slot) { slots_[slot].reset(); }
  bool held(std::size_t slot) const { return slots_[slot].has_value(); }
  // Calls `callback` with each held release in slot order; the slots keep them.
  void release(const std::function<void(const KeyEvent&)>& callback) const;
  void reset();

 private:
  std::array<std::optional<KeyEvent>, kSlots> slots_;
};

// The product's key dispatch: each key call only after the core answered the previous one; a press still queued when
// the view lost the keyboard is dropped, releases always go.
class KeyboardDispatchQueue {
 public:
  using Step = std::function<runtime::Task<bool>()>;  // the key call; false: it failed
  explicit KeyboardDispatchQueue(runtime::Scheduler& scheduler);
  // Steps still queued are not run after this (they reach into the session that owns the queue), and the step
  // still waiting for its answer is cancelled: they all yield false.
  ~KeyboardDispatchQueue();
  KeyboardDispatchQueue(const KeyboardDispatchQueue&) = delete;
  KeyboardDispatchQueue& operator=(const KeyboardDispatchQueue&) = delete;
  // Queues the step; the task yields false when the step ran and failed (a dropped press yields true).
  runtime::Task<bool> send(Step step, bool isPress);
  // Starts the steps now when they wait for the start send() posted, so that the first one does not wait for a turn
  // of the event loop. Only for a caller that knows the operation that queued them has returned (the view, once its
  // handler of the input event has returned): a step never starts inside that operation. UI thread.
  void startWaiting();
  void releaseFocus();
  uint64_t generation() const;

 private:
  struct State;
  static runtime::Task<void> pump(std::shared_ptr<State> state);
  // Starts the runner if its start is still to come (posted or called early, whichever comes first).
  static void start(const std::shared_ptr<State>& state);
  runtime::Scheduler& scheduler_;
  std::shared_ptr<State> state_;  // shared with the runner and the posted start, which may outlive the queue
};

enum class ListSearchAction { search, next };

// The type-ahead buffer of a list search: letters typed within 1.5 s extend the search; the same letter again
// moves to the next match.
class TimeoutStringBuffer {
 public:
  static constexpr std::chrono::milliseconds kTimeout{1500};
  explicit TimeoutStringBuffer(runtime::TimePoint created) : last_(created) {}
  ListSearchAction input(const std::string& text, runtime::TimePoint now);
  const std::string& buffer() const { return buffer_; }

 private:
  std::string buffer_;
  runtime::TimePoint last_;
};

}  // namespace velmora::ui::models
