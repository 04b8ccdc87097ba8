// Port forwards and RDP of a port-forward session. A rule is kept in the peer's stored configuration (read back as
// "port_forwards" of main_get_peer_sync) and, while the session lives, connections to its local port on this
// computer's loopback are carried to its target. The stand-in's remote side is this computer, so only loopback
// targets are forwarded; any other target, and RDP (no RDP server stands behind the stand-in), is refused with a
// clear error and nothing is stored.

#include "parlane_core/peer_config.hpp"
#include "session_common.hpp"
#include "velmora/log/log.hpp"

namespace velmora::platform::parlane {

namespace {

using namespace session_common;

constexpr int32_t kPortForwardConn = 2;

Reply not_port_forward(const Session& s) {
  return Reply::error("NOT_PORT_FORWARD", "the session with " + s.peer_id + " is not a port-forward session");
}

}  // namespace

void start_stored_port_forwards(Session& session) {
  if (session.conn_type != kPortForwardConn || session.rdp) return;
  for (const PortForwardRule& rule : PeerConfig::load(session.peer_id).port_forwards) {
    if (session.forwards.contains(rule.local_port)) continue;
    auto opened = PortForward::open(rule.local_port, rule.remote_host, rule.remote_port);
    if (opened) {
      session.forwards[rule.local_port] = std::move(*opened);
    } else {
      VELMORA_LOG_WARN("libparlane::port_forward", "stored port forward {} not started: {}", rule.local_port,
                       opened.error());
    }
  }
}

void add_port_forward_handlers(HandlerMap& h) {
  h[Fn::session_add_port_forward] = saving(with_session([](Session& s, const CallArgs& a) {
    if (s.conn_type != kPortForwardConn || s.rdp) return not_port_forward(s);
    const int32_t local_port = static_cast<int32_t>(a.get_int("localPort"));
    const std::string host = a.get_text("remoteHost");
    const int32_t remote_port = static_cast<int32_t>(a.get_int("remotePort"));
    // A rule for a port already forwarded replaces it: the old listener goes before the new one binds the port.
    s.forwards.erase(local_port);
    auto opened = PortForward::open(local_port, host, remote_port);
    if (!opened) return Reply::error("PORT_FORWARD_FAILED", opened.error());
    s.forwards[local_port] = std::move(*opened);
    PeerConfig config = PeerConfig::load(s.peer_id);
    std::erase_if(config.port_forwards, [&](const PortForwardRule& r) { return r.local_port == local_port; });
    config.port_forwards.push_back({local_port, host, remote_port});
    PeerConfig::store(s.peer_id, config);
    return Reply::ok();
  }));
  h[Fn::session_remove_port_forward] = saving(with_session([](Session& s, const CallArgs& a) {
    const int32_t local_port = static_cast<int32_t>(a.get_int("localPort"));
    s.forwards.erase(local_port);
    PeerConfig config = PeerConfig::load(s.peer_id);
    if (std::erase_if(config.port_forwards, [&](const PortForwardRule& r) { return r.local_port == local_port; }) == 0) {
      return Reply::error("NOT_FOUND", "no port forward on local port " + std::to_string(local_port));
    }
    PeerConfig::store(s.peer_id, config);
    return Reply::ok();
  }));
  h[Fn::session_new_rdp] = with_session([](Session&, const CallArgs&) {
    return Reply::error("NOT_SUPPORTED", "the stand-in core has no RDP server on its remote side to forward to");
  });
}

}  // namespace velmora::platform::parlane
