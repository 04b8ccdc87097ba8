#pragma once
// The platform facilities of the host channel on Linux.

#include "velmora/host/channel/host_services.hpp"

namespace velmora::host {

// Linux asks no per-application permission for audio capture: access is always granted.
class LinuxAudioCapturePermission final : public AudioCapturePermission {
 public:
  AudioAuthorization status() override { return AudioAuthorization::kAuthorized; }
  void request(std::function<void(bool)> answer) override { answer(true); }
};

// The window system draws the frames here; the requested appearance is kept on the window (its "appearance"
// property: "light" or "dark") for the window's own drawing and for tests.
class LinuxWindowAppearance final : public WindowAppearance {
 public:
  static constexpr const char* kProperty = "velmoraAppearance";
  void set(QWidget& window, Appearance appearance) override;
  static Appearance of(const QWidget& window);
};

}  // namespace velmora::host
