#pragma once
// The picture of the stand-in's loopback peer, for running the app by hand: with PARLANE_LOOPBACK_PICTURE=1 a
// session's stream starts with the peer's information (one display) and a frame, and every mouse move or key press
// the peer receives brings a new frame showing where the pointer is and the last key's usage number. Without the
// variable the peer sends nothing of its own (tests script it through the backdoor).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmora/platform/parlane/core.hpp"

namespace velmora::platform::parlane {

inline constexpr int32_t kLoopbackWidth = 1280;
inline constexpr int32_t kLoopbackHeight = 720;

bool loopback_picture_enabled();
// The frame, 4 bytes per pixel in blue, green, red, alpha order: a grid, a red square of 5 x 5 pixels centred on the
// pointer with a white cross around it, and the key's usage number in yellow digits at the top left (none for 0).
std::vector<uint8_t> render_loopback_frame(int32_t width, int32_t height, std::optional<std::pair<int32_t, int32_t>> pointer,
                                           int64_t keyUsage);
// The peer's information event as its stream carries it.
std::string loopback_peer_info_event();
// Called with the state mutex held: on a stream start, when the UI sized a display, on input, and when the UI
// released a frame.
void loopback_stream_started(Session& s);
void loopback_display_sized(Session& s, int32_t display);
void loopback_input(Session& s, const nlohmann::json& entry);
void loopback_frame_released(Session& s, int32_t display);
// The UI asked for a fresh picture of a display: the loopback peer sends a whole frame (after the one the UI still
// reads, if any).
void loopback_refresh(Session& s, int32_t display);
// The session's "privacy-mode" toggle changed: the loopback peer answers that its privacy mode followed it.
void loopback_privacy_mode_changed(Session& s);
// A virtual-display request to the loopback peer: index 1..4 plugged in or out, -1 with off all plugged out; the UI
// is told the new list in the peer's platform additions. Empty on success, else why the index was refused.
std::string loopback_toggle_virtual_display(Session& s, int64_t index, bool on);
// The resolutions the loopback display offers, widest first.
const std::vector<std::pair<int32_t, int32_t>>& loopback_resolutions();
// A resolution change of the loopback display: an offered size becomes the display's, the UI is told the new display
// information and the next frame has that size. Empty on success, else why the size was refused.
std::string loopback_change_resolution(Session& s, int32_t display, int32_t width, int32_t height);
// A remote-desktop or camera session's stream start or reconnect that no one answers (neither the loopback picture
// nor the tests): the stand-in reaches no rendezvous server, so the session is told at once what the core tells of
// an id the server does not know, a connection error with a retry. With the state mutex held.
void answer_unreachable_peer(Session& s);

}  // namespace velmora::platform::parlane
