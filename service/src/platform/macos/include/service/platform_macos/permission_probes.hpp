#pragma once
// The permission probes (screen recording and accessibility), the permission status the IPC requests read, and
// the capture check: whether a frame of the main display can be captured.
//
// Threads: any. main_display_capture_probe blocks for up to about 450 ms; capture_check runs it on a thread of
// its own and waits for it at most 750 ms on the Clock (a probe that outlives the limit finishes on its own).

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "velmora/async/clock.hpp"

namespace service::platform_macos {

bool screen_recording_allowed(bool prompt);
bool accessibility_trusted(bool prompt);

// {"accessibility", "input", "installed", "microphone", "pid", "screen"}, compact, keys in ascending order; no
// check asks the user anything.
std::string permission_status_json();

// True when screen recording is allowed and the main display delivers a frame within 450 ms.
bool main_display_capture_probe();

using CaptureProbe = std::function<bool()>;
boost::asio::awaitable<bool> capture_check(velmora::async::Clock& clock,
                                           CaptureProbe probe = main_display_capture_probe);

}  // namespace service::platform_macos
