#pragma once
// The product's readiness as this machine's stand-ins tell it: the privacy grants of the display-system stand-in,
// the root service's "_service" socket and daemon list, and the app bundle in the Applications folder of
// `PlatformPaths`. A test
// backdoor override of the same key still answers first (read_key).
//
// Threads: any; each call looks again, nothing is cached.

#include <string>

namespace velmora::platform::parlane {

// "<app>.app" is in the Applications folder, or the running program lives inside it.
bool app_installed(const std::string& app_name);

// The root service's daemon list is installed: "com.quorvel.<app>_service.plist" is a file in the LaunchDaemons
// folder of `PlatformPaths`' Library, where the service's installation writes it.
bool daemon_installed(const std::string& app_name);

// Something listens on the service's "_service" socket.
bool service_socket_running();

// The "velmora-permissions" report: {"gui": {...}, "receiver": {... "pid": n}}, each view with "installed",
// "screen", "accessibility", "input" and "microphone". Both views come from the same grants here, since the
// window and the receiving process run on one simulated machine.
std::string readiness_permissions(const std::string& app_name);

}  // namespace velmora::platform::parlane
