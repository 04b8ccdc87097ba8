#include "service/ipc/auth/authorization.hpp"

#include "service/config/log_names.hpp"
#include "velmora/log/log.hpp"

namespace service::ipc {

namespace {

constexpr std::string_view kLogTarget = "libparlane::ipc::ipc_auth";

}  // namespace

bool is_protected_postfix(std::string_view postfix) {
  return postfix == "_service" || postfix.starts_with("_uinput_");
}

velmora::log::LogThrottle& rejection_throttle() {
  static velmora::log::LogThrottle throttle(config::log::kServiceIpcRejectThrottleInterval);
  return throttle;
}

bool authorize_connection(const PeerCredentials& peer, std::string_view postfix, velmora::log::LogThrottle& throttle,
                          velmora::async::MonoTime now) {
  const auto active = console_uid();
  const bool user_ok = peer.uid && (*peer.uid == 0 || (active && *active == *peer.uid));
  if (!user_ok) {
    if (auto count = velmora::log::throttle_tick(throttle, now)) {
      if (*count == 1) {
        VELMORA_LOG_WARN(kLogTarget,
                         "Rejected unauthorized connection on protected service-scoped IPC channel: postfix={}, "
                         "peer_uid={}, active_uid={}",
                         postfix, option_text(peer.uid), option_text(active));
      } else {
        VELMORA_LOG_WARN(kLogTarget,
                         "Rejected unauthorized connection on protected service-scoped IPC channel: postfix={}, "
                         "peer_uid={}, active_uid={} (x{})",
                         postfix, option_text(peer.uid), option_text(active), *count);
      }
    }
    return false;
  }
  if (auto checked = check_peer_executable(peer.pid, postfix); !checked) {
    VELMORA_LOG_WARN(kLogTarget,
                     "Rejected unauthorized connection on protected service-scoped IPC channel due to executable "
                     "mismatch: postfix={}, peer_pid={}, err={}",
                     postfix, option_text(peer.pid), checked.error());
    return false;
  }
  return true;
}

}  // namespace service::ipc
