#pragma once
// The privacy permissions and what the system says about itself: the operating system's and AppKit's versions,
// screen capture, accessibility, input monitoring, the microphone and the posting of events. Every prompt (a
// request that would make the system ask the user, or open System Settings) is recorded in the state's "prompts"
// as {"kind": ..., "pid": ...}; the stand-in never changes a grant by itself.
//
// Threads: any.

#include <optional>
#include <string_view>

namespace service::display_system {

inline constexpr int kHidAccessGranted = 0;
inline constexpr int kHidAccessDenied = 1;
inline constexpr int kHidAccessUnknown = 2;
inline constexpr int kAudioAuthorized = 3;

class Permissions {
 public:
  virtual ~Permissions() = default;
  // None when the process-information object is unavailable.
  virtual std::optional<int> os_major_version() = 0;
  virtual double appkit_version_number() = 0;
  virtual bool screen_capture_preflight() = 0;
  virtual void request_screen_capture_access() = 0;           // prompt "screen_capture"
  virtual bool accessibility_trusted(bool prompt) = 0;         // prompt "accessibility" when asked
  virtual int hid_check_listen_access() = 0;                  // kHidAccess...
  virtual bool hid_request_listen_access() = 0;               // prompt "input_monitoring"
  virtual bool open_url(std::string_view url) = 0;            // prompt "open_url:<url>"
  virtual int audio_authorization_status() = 0;
  virtual bool post_event_preflight() = 0;
};

Permissions& permissions();

}  // namespace service::display_system
