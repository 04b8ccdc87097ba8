#pragma once
// The display-wakelock plug-in: keeps the local display from sleeping while it is on. On Linux the desktop's
// screen saver is asked to hold off through the freedesktop ScreenSaver interface on the session bus
// ("org.freedesktop.ScreenSaver" Inhibit / UnInhibit); without a session bus, or when no screen saver answers there,
// the plug-in records the state only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "velmora/platform/ui_engine/plugin.hpp"

namespace velmora::platform::ui_engine {

// The facility behind the plug-in.
class KeepDisplayAwake {
 public:
  virtual ~KeepDisplayAwake() = default;
  // Asks the platform to keep the display awake; false when it could not be asked. The platform may take the
  // request later (`held` then turns true) or refuse it (`refused` then turns true).
  virtual bool inhibit(const std::string& application, const std::string& reason) = 0;
  virtual void release() = 0;
  virtual std::string name() const = 0;
  // Whether the platform holds the display awake for this facility now.
  virtual bool held() const = 0;
  // Whether the platform refused the last request to keep the display awake while it was still wanted (it
  // answered with an error, or did not answer in time); cleared by the next request.
  virtual bool refused() const = 0;
};

// The session bus's screen saver; none when there is no session bus or no screen saver service on it. It is asked
// without waiting for its answer on the UI thread: a screen saver that answers late or never holds up no window, and
// an inhibition granted after the display was let go (or the facility went) is given back at once.
std::unique_ptr<KeepDisplayAwake> session_bus_screen_saver();

// Keeps the state only (no desktop to ask).
class RecordingKeepDisplayAwake final : public KeepDisplayAwake {
 public:
  bool inhibit(const std::string&, const std::string&) override {
    held_ = true;
    return true;
  }
  void release() override { held_ = false; }
  std::string name() const override { return "recording"; }
  bool held() const override { return held_; }
  bool refused() const override { return false; }

 private:
  bool held_ = false;
};

class DisplayWakelockPlugin final : public Plugin {
 public:
  // The session bus's screen saver when there is one, else a recording stand-in.
  DisplayWakelockPlugin();
  explicit DisplayWakelockPlugin(std::unique_ptr<KeepDisplayAwake> facility) : facility_(std::move(facility)) {}
  ~DisplayWakelockPlugin() override;
  PluginKind kind() const override { return PluginKind::kDisplayWakelock; }

  // Switching to the state it is in does nothing; switching on again after the platform refused asks once more.
  void set_enabled(bool on);
  // On, and not refused by the platform: a refusal turns the plug-in off.
  bool enabled() const { return enabled_ && !facility_->refused(); }
  const KeepDisplayAwake& facility() const { return *facility_; }

 private:
  std::unique_ptr<KeepDisplayAwake> facility_;
  bool enabled_ = false;
};

}  // namespace velmora::platform::ui_engine
