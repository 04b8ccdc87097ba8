#pragma once
// The system's own login items (macOS 13 and later): the status of the main app's registration, registering,
// unregistering, and opening the system's login-item settings. Linux has no such service; the launch-agent
// branch serves there, with the desktop's autostart entry as its file.

#include <string>

#include "velmora/base/result.hpp"

namespace velmora::host {

enum class LoginItemStatus { kNotRegistered, kEnabled, kRequiresApproval, kNotFound };

class ServiceManagement {
 public:
  virtual ~ServiceManagement() = default;
  virtual LoginItemStatus status() = 0;
  // The error is the system's description.
  virtual Result<void, std::string> register_app() = 0;
  virtual Result<void, std::string> unregister_app() = 0;
  // Main thread only.
  virtual void open_system_settings() = 0;
};

}  // namespace velmora::host
