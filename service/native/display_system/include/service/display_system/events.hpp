#pragma once
// Input events: event sources, keyboard, mouse and scroll events, event taps on the main run loop, and posting.
//
// A posted event (and a hardware event the backdoor injects) goes to the main queue, through every enabled tap
// whose run-loop source is in the main run loop (in the order they were added; a tap that drops it ends its way),
// and then to the delivery observers (the stand-in's window server, and the record tests read).
//
// Threads: any; tap callbacks and observers run on the main queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "service/display_system/types.hpp"

namespace service::display_system {

enum class EventType : std::uint32_t {
  Null = 0,
  LeftMouseDown = 1,
  LeftMouseUp = 2,
  RightMouseDown = 3,
  RightMouseUp = 4,
  MouseMoved = 5,
  LeftMouseDragged = 6,
  RightMouseDragged = 7,
  KeyDown = 10,
  KeyUp = 11,
  FlagsChanged = 12,
  ScrollWheel = 22,
  OtherMouseDown = 25,
  OtherMouseUp = 26,
  OtherMouseDragged = 27,
  TapDisabledByTimeout = 0xFFFFFFFE,
  TapDisabledByUserInput = 0xFFFFFFFF,
};

// The state table an event source reads; events carry its id in their source-state field (45).
enum class EventSourceState : std::int32_t { Private = -1, CombinedSession = 0, HidSystem = 1 };

enum class MouseButton { Left = 0, Right = 1, Center = 2 };

inline constexpr std::uint64_t kEventFlagNonCoalesced = 0x100;
inline constexpr std::uint64_t kEventFlagNumericPad = 0x200000;
inline constexpr std::uint64_t kEventFlagSecondaryFn = 0x800000;

struct Event {
  EventType type = EventType::Null;
  std::uint64_t flags = 0;
  std::uint16_t key_code = 0;
  Point location;
  std::int64_t source_user_data = 0;  // field 42
  std::int64_t source_state_id = 0;   // field 45
  MouseButton button = MouseButton::Left;
  std::int32_t wheel1 = 0, wheel2 = 0;
  bool pixel_units = false;
  std::int64_t click_count = 0;
};

class EventSource {
 public:
  explicit EventSource(EventSourceState state) : state_(state) {}
  EventSourceState state() const { return state_; }

 private:
  EventSourceState state_;
};

// Returns the event to pass it on, none to drop it.
using TapCallback = std::function<std::optional<Event>(EventType type, const Event& event)>;

class EventTap {
 public:
  virtual ~EventTap() = default;
  virtual void enable(bool on) = 0;
  virtual bool enabled() const = 0;
};

class RunLoopSource {
 public:
  virtual ~RunLoopSource() = default;
};

using EventObserver = std::function<void(const Event& event)>;

class EventSystem {
 public:
  virtual ~EventSystem() = default;

  // None when the source cannot be created.
  virtual std::shared_ptr<EventSource> create_source(EventSourceState state) = 0;
  // Events made from a source (or without one: null); none when they cannot be made.
  virtual std::optional<Event> keyboard_event(const EventSource* source, std::uint16_t key_code, bool down) = 0;
  virtual std::optional<Event> mouse_event(const EventSource* source, EventType type, Point location,
                                           MouseButton button) = 0;
  virtual std::optional<Event> scroll_event(const EventSource* source, bool pixel_units, std::int32_t wheel1,
                                            std::int32_t wheel2) = 0;
  // Where the pointer is now (the location of the last mouse event delivered).
  virtual Point mouse_location() = 0;

  // A tap at the HID location, inserted at the head, filtering the event types of `mask` (bit n = type n); none
  // when it cannot be created. A new tap is disabled until enable(true).
  virtual std::shared_ptr<EventTap> create_tap(std::uint64_t mask, TapCallback callback) = 0;
  virtual std::shared_ptr<RunLoopSource> create_run_loop_source(const std::shared_ptr<EventTap>& tap) = 0;
  virtual void add_to_main_run_loop(const std::shared_ptr<RunLoopSource>& source) = 0;
  virtual void remove_from_main_run_loop(const std::shared_ptr<RunLoopSource>& source) = 0;

  // Posts at the HID event tap location.
  virtual void post(const Event& event) = 0;

  virtual void add_observer(EventObserver observer) = 0;

  // NSEvent's double-click interval in seconds; may throw PrivateApiException (the system raised).
  virtual double double_click_interval() = 0;
};

EventSystem& event_system();

}  // namespace service::display_system
