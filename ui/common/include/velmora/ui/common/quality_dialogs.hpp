#pragma once
// The two per-session settings the toolbar opens in a dialog: the custom image quality (bitrate strength and
// frame-rate cap) and the trackpad speed.

#include <functional>
#include <optional>
#include <string>

#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::common {

// What the dialogs need of the session.
struct QualitySession {
  std::string sessionId;
  std::string peerVersion;                      // the peer information's version
  std::function<bool()> directConnection;       // the connection-type record says direct (false when not found)
  OverlayDialogManager* dialogManager = nullptr;
  std::function<int()> trackpadSpeed = [] { return 100; };  // the input model's current speed
  std::function<runtime::Task<void>()> updateTrackpadSpeed;  // InputModel.updateTrackpadSpeed
};

struct QualityOffer {
  bool hideFps = false, hideMoreQuality = false;
};
// hide FPS = (public server and not direct) or the peer is older than 1.2.0; hide more quality: the same with 1.2.2.
runtime::Task<QualityOffer> quality_offer(DialogEnvironment& env, const QualitySession& session);

// The stored values as each look shows them: the upstream replaces a value outside its range by its default, the
// product clamps it into the range.
int upstream_quality(std::optional<int> stored, bool hideMoreQuality);
int upstream_fps(std::optional<std::string> stored);
int product_quality(std::optional<int> stored);
int product_fps(std::optional<std::string> stored);

runtime::Task<void> customImageQualityDialog(DialogEnvironment& env, QualitySession session);
// Accepted when the text is a decimal integer 10-1000; otherwise a red toast with the range and none.
std::optional<int> validateTrackpadSpeed(DialogEnvironment& env, const std::string& text);
void trackpadSpeedDialog(DialogEnvironment& env, QualitySession session);

}  // namespace velmora::ui::common
