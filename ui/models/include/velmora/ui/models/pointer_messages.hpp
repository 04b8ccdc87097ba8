#pragma once
// The pointer messages of a trackpad or touch gesture as the core takes them: {"k": "touch", "v": {"t": type,
// "v": value}}. A scale gesture sends the change of its scale since the previous message times 1000, truncated,
// only when that is not 0, and 0 when it ends; a pan sends "pan_start", "pan_update" and "pan_end" with integer
// "x" and "y" and, beside "k" and "v", "ctrl", "shift", "alt" and "command" as "true" for each held modifier.
// Camera-view sessions send none. UI thread only.

#include <cstdint>
#include <optional>
#include <string>

#include "velmora/ui/bridge/parlane_impl.hpp"

namespace velmora::ui::models {

struct HeldModifiers {
  bool ctrl = false, shift = false, alt = false, command = false;
};

enum class PanPhase { start, update, end };

std::string scalePointerMessage(int32_t change);
std::string panPointerMessage(PanPhase phase, int32_t x, int32_t y, HeldModifiers held);

// One scale gesture: the messages its scale changes make.
class ScaleGesture {
 public:
  // The gesture's scale now (1.0 at its start); the message to send, none when the change truncates to 0.
  std::optional<std::string> update(double scale);
  // The end of the gesture: the closing message with 0, and the next gesture starts at 1.0 again.
  std::string end();

 private:
  double last_ = 1.0;
};

// Sends one pointer message to the session (not waited for); nothing for a camera-view session.
void sendPointer(bridge::ParlaneImpl* core, const bridge::SessionId& sessionId, bool isViewCamera, const std::string& message);

}  // namespace velmora::ui::models
