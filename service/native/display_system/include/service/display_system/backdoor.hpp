#pragma once
// The stand-in's test controls: what a real machine's hardware and system would do by themselves (a key pressed
// on the local keyboard, a frame of a changing screen, a display plugged in, a tap disabled by the system), and
// what a test reads back. The machine itself is changed through the shared state (state.hpp).
//
// Threads: any.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "service/display_system/capture_frames.hpp"
#include "service/display_system/events.hpp"
#include "service/display_system/streams.hpp"
#include "service/display_system/types.hpp"

namespace service::display_system::backdoor {

// An event from the local keyboard or mouse (source state HID, no user data), through this process's taps.
void post_hardware_event(Event event);
// The system disables every enabled tap of this process and tells its callback why (timeout or user input).
void disable_taps(EventType reason);
// The events that passed the taps, and those a tap dropped, since the last clear.
std::vector<Event> delivered_events();
std::vector<Event> dropped_events();
void clear_events();
std::size_t taps_in_main_run_loop();

// Hands a frame (or a status without one) to every started stream of the display in this process; returns how
// many streams got it.
std::size_t deliver_frame(DisplayId display, FrameStatus status, std::shared_ptr<IoSurface> surface);
// Returns once every started stream of the display in this process has run the handler calls queued before.
void drain_streams(DisplayId display);

// Reports a change of the display (flags of displays.hpp) to this process's reconfiguration callbacks, as the
// system does after a display was added, removed or changed its mode.
void notify_reconfiguration(DisplayId display, std::uint32_t flags);

// Returns once every task queued on the main queue before the call has run.
void drain_main_queue();

}  // namespace service::display_system::backdoor
