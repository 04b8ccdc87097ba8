#pragma once
// The requests whose handling comes with components that are not built yet. Until then each of them is answered
// as an unknown key is: a read gets no value, a write and every other kind get no answer and change nothing.
// When a component lands, its rows leave this table and get their handlers in the dispatcher. (The rows of the
// platform layer are answered through DispatcherOptions::platform, main_channel_platform.hpp.)

#include <string_view>

namespace service::ipc {

struct PendingRow {
  std::string_view request;   // the "Config" key, or the `Data` variant
  std::string_view waits_for; // the component that brings the handler
};

inline constexpr std::string_view kDeviceAuthorization = "device authorisation";
inline constexpr std::string_view kServerApi = "server API (switch-grant registration)";

// "Config" reads.
inline constexpr PendingRow kPendingConfigReads[] = {
    {"velmora-device-auth", kDeviceAuthorization},
    {"velmora-device-incoming", kDeviceAuthorization},
    {"velmora-incoming-pair", kDeviceAuthorization},
    {"velmora-file-progress", kDeviceAuthorization},
    {"velmora-incoming-history", kDeviceAuthorization},
};
// The read prefix "velmora-file-progress-cancel:" followed by a task key (transfer progress).
inline constexpr std::string_view kPendingCancelReadPrefix = "velmora-file-progress-cancel:";

// "Config" writes.
inline constexpr PendingRow kPendingConfigWrites[] = {
    {"velmora-pair-decision", kDeviceAuthorization},
    {"velmora-controller-revoke", kDeviceAuthorization},
    {"velmora-file-progress-cancel", kDeviceAuthorization},
};

// Other kinds, and the parts of handled kinds that wait.
inline constexpr PendingRow kPendingKinds[] = {
    {"SwitchSidesRequest: switch-grant registration", kServerApi},
};

}  // namespace service::ipc
