// Input events of the stand-in: taps filter this process's posted events and the backdoor's hardware events on the
// main queue; what passes is recorded and handed to the observers (the window server of drag_sessions.cpp).
#include "service/display_system/events.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "records.hpp"
#include "service/display_system/backdoor.hpp"
#include "service/display_system/dispatch.hpp"
#include "service/display_system/state.hpp"
#include "service/display_system/virtual_display_api.hpp"

namespace service::display_system {

namespace {

// Declared early because the run loop source refers to the tap before its class is defined.
class StandInTap;

// Ties a tap to the run loop. The shared pointer keeps the tap alive for as long as the source is
// installed or held.
class StandInRunLoopSource final : public RunLoopSource {
 public:
  explicit StandInRunLoopSource(std::shared_ptr<StandInTap> installed) : tap(std::move(installed)) {}
  std::shared_ptr<StandInTap> tap;
};

// A filter with a fixed mask and callback and a switch that starts off: a tap sees events only
// after enable(true) and once its source is in the run loop.
class StandInTap final : public EventTap {
 public:
  StandInTap(std::uint64_t types, TapCallback filter) : mask(types), callback(std::move(filter)) {}
  void enable(bool on) override {
    std::lock_guard lock(mutex_);
    enabled_ = on;
  }
  bool enabled() const override {
    std::lock_guard lock(mutex_);
    return enabled_;
  }
  // Bit n selects the event type whose value is n; deliver tests it by shifting.
  const std::uint64_t mask;
  const TapCallback callback;

 private:
  mutable std::mutex mutex_;  // guards enabled_
  bool enabled_ = false;
};

class StandInEventSystem final : public EventSystem {
 public:
  std::shared_ptr<EventSource> create_source(EventSourceState state) override {
    if (detail::machine_fault(*state_store().snapshot(), "event_source_fails")) return nullptr;
    return std::make_shared<EventSource>(state);
  }
  std::optional<Event> keyboard_event(const EventSource* source, std::uint16_t key_code, bool down) override {
    if (detail::machine_fault(*state_store().snapshot(), "event_creation_fails")) return std::nullopt;
    Event event = made_by(source);
    event.type = down ? EventType::KeyDown : EventType::KeyUp;
    event.key_code = key_code;
    return event;
  }
  std::optional<Event> mouse_event(const EventSource* source, EventType type, Point location,
                                   MouseButton button) override {
    if (detail::machine_fault(*state_store().snapshot(), "event_creation_fails")) return std::nullopt;
    Event event = made_by(source);
    event.type = type;
    event.location = location;
    event.button = button;
    return event;
  }
  std::optional<Event> scroll_event(const EventSource* source, bool pixel_units, std::int32_t wheel1,
                                    std::int32_t wheel2) override {
    if (detail::machine_fault(*state_store().snapshot(), "event_creation_fails")) return std::nullopt;
    Event event = made_by(source);
    event.type = EventType::ScrollWheel;
    event.pixel_units = pixel_units;
    event.wheel1 = wheel1;
    event.wheel2 = wheel2;
    return event;
  }
  // The location of the last delivered event that counts as a pointer move; posting alone does not
  // change it until delivery.
  Point mouse_location() override {
    std::lock_guard lock(mutex_);
    return pointer_;
  }
  std::shared_ptr<EventTap> create_tap(std::uint64_t mask, TapCallback callback) override {
    if (detail::machine_fault(*state_store().snapshot(), "tap_refused")) return nullptr;
    return std::make_shared<StandInTap>(mask, std::move(callback));
  }
  std::shared_ptr<RunLoopSource> create_run_loop_source(const std::shared_ptr<EventTap>& tap) override {
    // A tap of another class, or a null one, casts to null and gives no source.
    auto ours = std::dynamic_pointer_cast<StandInTap>(tap);
    return ours ? std::make_shared<StandInRunLoopSource>(std::move(ours)) : nullptr;
  }
  void add_to_main_run_loop(const std::shared_ptr<RunLoopSource>& source) override {
    auto ours = std::dynamic_pointer_cast<StandInRunLoopSource>(source);
    if (!ours) return;
    std::lock_guard lock(mutex_);
    // A source added twice is kept once, at its first position; otherwise its tap would filter
    // each event twice.
    if (std::find(sources_.begin(), sources_.end(), ours) == sources_.end()) sources_.push_back(std::move(ours));
  }
  void remove_from_main_run_loop(const std::shared_ptr<RunLoopSource>& source) override {
    std::lock_guard lock(mutex_);
    // Compares addresses, so removing a source that is not installed changes nothing.
    sources_.erase(std::remove_if(sources_.begin(), sources_.end(),
                                  [&](const auto& s) { return s.get() == source.get(); }),
                   sources_.end());
  }
  void post(const Event& event) override {
    // The event is copied into the block and post returns before delivery. Running deliveries on
    // the main queue keeps tap callbacks and observers there, whichever thread posts.
    main_queue().async([this, event] { deliver(event); });
  }
  void add_observer(EventObserver observer) override {
    std::lock_guard lock(mutex_);
    observers_.push_back(std::move(observer));
  }
  double double_click_interval() override {
    const auto snapshot = state_store().snapshot();
    const auto& state = *snapshot;
    // The state can hold a number or the string "raise"; the string makes the call throw, and a
    // missing value gives 0.5 below.
    if (member_string(state, "double_click_interval") == std::optional<std::string>("raise")) {
      throw PrivateApiException("NSInternalInconsistencyException");
    }
    return member_number(state, "double_click_interval").value_or(0.5);
  }

  // The backdoor's side.
  void disable_taps(EventType reason) {
    main_queue().async([this, reason] {
      for (const auto& source : installed()) {
        if (!source->tap->enabled()) continue;
        // Switched off before the callback runs, so a callback that enables its tap again has the
        // last word.
        source->tap->enable(false);
        Event notice;
        notice.type = reason;
        // The notice ignores the tap's mask, its result is not used, and it goes neither to the
        // observers nor into the delivered list.
        source->tap->callback(reason, notice);
      }
    });
  }
  std::vector<Event> delivered() {
    std::lock_guard lock(mutex_);
    return delivered_;
  }
  std::vector<Event> dropped() {
    std::lock_guard lock(mutex_);
    return dropped_;
  }
  // Empties only the two records; the installed taps, the observers and the pointer stay as they
  // are.
  void clear() {
    std::lock_guard lock(mutex_);
    delivered_.clear();
    dropped_.clear();
  }
  std::size_t taps_in_run_loop() {
    std::lock_guard lock(mutex_);
    return sources_.size();
  }

 private:
  static Event made_by(const EventSource* source) {
    Event event;
    // Without a source the event counts as coming from the private state.
    event.source_state_id = static_cast<std::int64_t>(source ? source->state() : EventSourceState::Private);
    return event;
  }

  // Returns a copy, so callbacks can add or remove sources during a loop without deadlock or
  // broken iterators. A source removed meanwhile is still visited in that round.
  std::vector<std::shared_ptr<StandInRunLoopSource>> installed() {
    std::lock_guard lock(mutex_);
    return sources_;
  }

  // On the main queue.
  void deliver(Event event) {
    for (const auto& source : installed()) {
      // Worked out anew for each tap, because an earlier one may have replaced the event with
      // another type.
      const auto type = static_cast<std::uint32_t>(event.type);
      // Types of 64 and up are ruled out before the shift, which would be undefined for a 64-bit
      // mask. For type 1 and mask 2, 2 >> 1 leaves 1, so the tap is called.
      if (!source->tap->enabled() || type >= 64 || ((source->tap->mask >> type) & 1U) == 0) continue;
      auto passed = source->tap->callback(event.type, event);
      if (!passed) {
        std::lock_guard lock(mutex_);
        // The record includes replacements made by earlier taps. Returning here keeps the event
        // from later taps, the observers and the pointer.
        dropped_.push_back(event);
        return;
      }
      // The next tap, and in the end the observers, see what this tap returned.
      event = *passed;
    }
    std::vector<EventObserver> observers;
    {
      std::lock_guard lock(mutex_);
      delivered_.push_back(event);
      // Key and scroll events are made without a location, so taking theirs would throw the
      // pointer back to a default point.
      if (event.type != EventType::KeyDown && event.type != EventType::KeyUp && event.type != EventType::ScrollWheel &&
          event.type != EventType::FlagsChanged) {
        pointer_ = event.location;
      }
      observers = observers_;
    }
    // Called on a copy and without the lock, since an observer may call mouse_location or
    // add_observer, which lock the same mutex.
    for (const auto& observer : observers) observer(event);
  }

  std::mutex mutex_;  // guards the members below
  std::vector<std::shared_ptr<StandInRunLoopSource>> sources_;
  std::vector<EventObserver> observers_;
  std::vector<Event> delivered_, dropped_;
  Point pointer_;
};

StandInEventSystem& instance() {
  static StandInEventSystem* events = new StandInEventSystem();
  return *events;
}

}  // namespace

EventSystem& event_system() { return instance(); }

namespace backdoor {

void post_hardware_event(Event event) {
  // Whatever origin the caller set is overwritten, so taps see the event as hardware input with no
  // user data; from there it takes the same path as a posted one.
  event.source_state_id = static_cast<std::int64_t>(EventSourceState::HidSystem);
  event.source_user_data = 0;
  instance().post(event);
}

void disable_taps(EventType reason) { instance().disable_taps(reason); }
std::vector<Event> delivered_events() { return instance().delivered(); }
std::vector<Event> dropped_events() { return instance().dropped(); }
void clear_events() { instance().clear(); }
std::size_t taps_in_main_run_loop() { return instance().taps_in_run_loop(); }

}  // namespace backdoor

}  // namespace service::display_system
