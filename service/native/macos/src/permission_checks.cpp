// Permission checks and the backing scale of a display.
#include <cmath>

#include "log_module.hpp"
#include "service/display_system/displays.hpp"
#include "service/display_system/permissions.hpp"
#include "service/macos/exports.hpp"
#include "velmora/log/log.hpp"

namespace ds = service::display_system;
using service::macos::kLogModule;

extern "C" bool CanUseNewApiForScreenCaptureCheck() {
  try {
    auto major = ds::permissions().os_major_version();
    return major && *major >= 11;
  } catch (...) {
    return false;
  }
}

extern "C" bool VelmoraAudioAuthorized() {
  try {
    return ds::permissions().audio_authorization_status() == ds::kAudioAuthorized;
  } catch (...) {
    return false;
  }
}

extern "C" bool IsCanScreenRecording(bool prompt) {
  try {
    auto& permissions = ds::permissions();
    const bool access = permissions.screen_capture_preflight();
    if (prompt && !access) permissions.request_screen_capture_access();
    return access;
  } catch (...) {
    return false;
  }
}

extern "C" bool InputMonitoringAuthStatus(bool prompt) {
  try {
    auto& permissions = ds::permissions();
    // Systems before macOS 10.15 have no input-monitoring permission.
    if (std::floor(permissions.appkit_version_number()) < 1894) return true;
    const int status = permissions.hid_check_listen_access();
    VELMORA_LOG_INFO(kLogModule, "IOHIDCheckAccess = {}, kIOHIDAccessTypeGranted = {}", status, ds::kHidAccessGranted);
    switch (status) {
      case ds::kHidAccessGranted:
        return true;
      case ds::kHidAccessUnknown:
        if (prompt) {
          const bool answer = permissions.hid_request_listen_access();
          VELMORA_LOG_INFO(kLogModule, "IOHIDRequestAccess result = {}", answer ? 1 : 0);
        }
        return false;
      case ds::kHidAccessDenied:
        if (prompt) permissions.open_url("x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent");
        return false;
      default:
        return false;
    }
  } catch (...) {
    return false;
  }
}

extern "C" float BackingScaleFactor(std::uint32_t display) {
  try {
    for (const auto& screen : ds::displays().screens()) {
      if (screen.number == display) return static_cast<float>(screen.backing_scale_factor);
    }
    return 1.0f;
  } catch (...) {
    return 1.0f;
  }
}
