#pragma once
// The services behind the host channel's methods, each behind the interface of the part of the host that does
// the work (login item, updater, Command-key routing, local-network check, relative mouse) and of the platform
// facilities the channel uses itself (microphone authorization, window appearance, bundle identity).

#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "velmora/base/result.hpp"
#include "velmora/ui/runtime/method_channel.hpp"
#include "velmora/ui/runtime/value.hpp"

namespace velmora::host {

// The login item (its work runs on the login-item queue; may block).
struct StartupState {
  bool enabled = false;
  bool approval_required = false;
};
// Why the login item could not be read or switched; the host channel shows every cause the same way.
struct LoginStartupError {
  enum class Code {
    kStatus = 1,       // the system reports a status other than not registered, enabled or requires approval
    kForeignFile = 2,  // the login file is not the app's own
    kSystem,           // the system's own error (reading, parsing, writing, registering, ...)
  };
  Code code = Code::kSystem;
  std::string message;
};
class LoginStartupService {
 public:
  virtual ~LoginStartupService() = default;
  virtual Result<StartupState, LoginStartupError> state() = 0;
  virtual Result<StartupState, LoginStartupError> set_enabled(bool enabled) = 0;
};

// The in-app updater (main thread). `state()` is the map {"phase", "current", "target", "percent", "message"}.
class SoftwareUpdateService {
 public:
  virtual ~SoftwareUpdateService() = default;
  virtual ui::runtime::Value state() = 0;
  virtual void check_manually() = 0;
  virtual void activate() = 0;
};

// Command-key routing of a window (main thread).
class CommandRoutingService {
 public:
  virtual ~CommandRoutingService() = default;
  virtual void set(QWidget* window, const std::string& owner, bool enabled, bool voice_enabled,
                   const std::string& voice_json) = 0;
};

// The local-network permission check (its calls run on the network-check queue; completions may come from any
// thread).
class NetworkCheckService {
 public:
  virtual ~NetworkCheckService() = default;
  virtual void start(std::function<void(bool)> completion) = 0;
  virtual void cancel(std::function<void()> completion) = 0;
};

// The host channel of the window that enables relative-mouse mode: deltas go back on it as "onMouseDelta". The
// channel speaks over the engine's messenger, so it is used only while `view` (that engine's view) exists.
struct MouseDeltaChannel {
  std::shared_ptr<ui::runtime::MethodChannel> channel;
  QPointer<QWidget> view;
};

// Cursor nudges and relative mouse mode (main thread).
class NativeRelativeMouse {
 public:
  virtual ~NativeRelativeMouse() = default;
  virtual bool bump_mouse(std::int64_t dx, std::int64_t dy) = 0;
  virtual bool enable(MouseDeltaChannel channel) = 0;
  virtual void disable() = 0;
};

// The platform's authorization of audio capture.
enum class AudioAuthorization { kNotDetermined, kAuthorized, kDenied, kRestricted };
class AudioCapturePermission {
 public:
  virtual ~AudioCapturePermission() = default;
  virtual AudioAuthorization status() = 0;
  // Asks for access; `answer` may run on any thread.
  virtual void request(std::function<void(bool granted)> answer) = 0;
};

// The system appearance of a window's frame.
enum class Appearance { kLight, kDark };
class WindowAppearance {
 public:
  virtual ~WindowAppearance() = default;
  virtual void set(QWidget& window, Appearance appearance) = 0;
};

}  // namespace velmora::host
