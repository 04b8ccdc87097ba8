#pragma once
// Privacy mode's blackout and input blocking (MacSetPrivacyMode in exports.hpp), and what of it a caller may look at.
//
// Locks: MacSetPrivacyMode holds its own lock for its whole run and the privacy lock for its state, but never the
// privacy lock across the hand-off of the tap work to the main queue. The main-queue tasks (the reconfiguration
// callback, the deferred shutdown, the monitor tick) only try the privacy lock: when it is busy they run again
// at their next tick, so no main-queue task ever waits for a caller that waits for the main queue.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "service/display_system/events.hpp"

namespace service::macos {

// The tap's filter: passes the service's own synthetic input (source user data 100) and events that do not come
// from the HID system state; drops the rest. A tap the system disabled is enabled again.
std::optional<display_system::Event> MyEventTapCallback(void* proxy, display_system::EventType type,
                                                        const display_system::Event& event, void* user);

struct PrivacyBlackoutView {
  bool active = false;
  bool shutdown_requested = false;
  bool monitor_scheduled = false;
  std::size_t saved_tables = 0;
  bool tap_installed = false;
};

// A snapshot of the state, taken under the privacy lock.
PrivacyBlackoutView privacy_blackout_view();

// The retry delay of a main-queue task that found the privacy lock busy.
inline constexpr std::int64_t kBusyRetryMilliseconds = 20;

}  // namespace service::macos
