#pragma once
// The names and intervals the service logs with on top of velmora_log.
//
// Every translation unit that logs defines `kLogModule` (its module path, e.g. "rvk_common::config") and passes it
// as the target: VELMORA_LOG_ERROR(kLogModule, "Failed to load config '{}': {}", path, reason).

#include <chrono>
#include <string_view>

namespace service::config::log {

// Module paths of the libraries that the default filter quietens. Our wrappers of these libraries log under them.
inline constexpr std::string_view kHttpClientModule = "http_client";
inline constexpr std::string_view kHttpUtilModule = "http_util";
inline constexpr std::string_view kTlsModule = "tls";
inline constexpr std::string_view kWebRtcModule = "webrtc";  // its SCTP, DTLS, ICE, data parts begin with it
inline constexpr std::string_view kWebRtcIceInternalModule = "webrtc_ice::agent::agent_internal";
inline constexpr std::string_view kWebRtcPeerConnectionModule = "webrtc::peer_connection";

// The intervals of the service's throttled messages (velmora::log::LogThrottle); the callers add " (x" count ")"
// to their line when the count is above 1.
inline constexpr std::chrono::seconds kApiRetryThrottleInterval{600};
inline constexpr std::chrono::seconds kTcpProxyThrottleInterval{600};
inline constexpr std::chrono::seconds kServiceIpcRejectThrottleInterval{5};

}  // namespace service::config::log
