/*
 * Turns instance events into log records. A spawned task receives events one at a time and hands
 * each to a visitor, whose overload for that event type picks the level, target, text and fields,
 * with small helpers rendering addresses, lists and connections as text. The event records all
 * pass through one function that drops disabled ones and adds the instance prefix. When the
 * receiver reports a loss, the task swaps in a fresh subscription and goes on; other receive
 * errors end it.
 */
#include "tarnwick/instance_manager/event_log.hpp"

#include "tarnwick/proto/debug_text.hpp"
#include "velmora/base/debug_quote.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::instance_manager {
namespace {

using velmora::log::Field;
using velmora::log::Level;
using namespace global_ctx::event;

// Records about peer connections use the second target, so a filter can treat them apart from the
// other instance records.
constexpr std::string_view kInstance = "CORE::INSTANCE";
constexpr std::string_view kConnection = "CORE::INSTANCE::CONNECTION";

// Keeps an absent value visible: a first address is logged with old as "None" and new as
// "Some(...)".
template <class T>
std::string debug_optional(const std::optional<T>& v) {
  return v ? "Some(" + velmora::net::to_string(*v) + ")" : "None";
}

// The separator goes before every element but the first, so an empty list gives "[]" and two
// elements give "[a, b]".
template <class T>
std::string debug_list(const std::vector<T>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += velmora::net::to_string(list[i]);
  }
  return out + "]";
}

std::string socket_text(const ::common::SocketAddr& addr) {
  if (addr.has_ipv4()) return velmora::net::to_string(velmora::net::Ipv4Addr::from_u32(addr.ipv4().addr())) + ":" + std::to_string(addr.port());
  if (addr.has_ipv6()) {
    std::array<std::uint16_t, 8> segments{};
    const std::uint32_t parts[4] = {addr.ipv6().part1(), addr.ipv6().part2(), addr.ipv6().part3(), addr.ipv6().part4()};
    for (int i = 0; i < 4; ++i) {
      // Each 32-bit part yields two segments, high half first: 0x20010db8 becomes 0x2001 and,
      // through the narrowing cast below, 0x0db8.
      segments[2 * i] = static_cast<std::uint16_t>(parts[i] >> 16);
      segments[2 * i + 1] = static_cast<std::uint16_t>(parts[i]);
    }
    // The brackets keep the port apart from the colons of the IPv6 address.
    return "[" + velmora::net::to_string(velmora::net::Ipv6Addr::from_segments(segments)) + "]:" + std::to_string(addr.port());
  }
  return "0.0.0.0:0";
}

// Prints just the two peer ids and the tunnel, leaving the rest of the connection info out of the
// log. The message's peer_id is shown as dst_peer_id.
std::string conn_short(const ::api::instance::PeerConnInfo& info) {
  return "PeerConnInfo { my_peer_id: " + std::to_string(info.my_peer_id()) + ", dst_peer_id: " +
         std::to_string(info.peer_id()) + ", tunnel_info: " +
         (info.has_tunnel() ? "Some(" + proto::debug_text(info.tunnel()) + ")" : std::string("None")) + " }";
}

// Visitor over the event variant: std::visit needs a callable overload for every alternative, so a
// new event type needs one here to compile. It holds the prefix by reference, so the string must
// outlive the visit.
struct Writer {
  const std::string& prefix;

  void put(Level level, std::string_view target, std::string_view text, std::initializer_list<Field> fields) {
    // Skips joining prefix and text for a disabled record. The field values were already formatted
    // by the calling overload.
    if (!velmora::log::enabled(level, target)) return;
    velmora::log::event(level, target, prefix + std::string(text), fields);
  }

  void operator()(const TunDeviceReady& e) { put(Level::Info, kInstance, "tun device ready", {{"dev", e.text}}); }
  void operator()(const TunDeviceError& e) { put(Level::Error, kInstance, "tun device error", {{"err", e.text}}); }
  void operator()(const PeerAdded& e) {
    put(Level::Info, kInstance, "new peer added", {{"peer_id", std::to_string(e.peer_id)}});
  }
  void operator()(const PeerRemoved& e) {
    put(Level::Info, kInstance, "peer removed", {{"peer_id", std::to_string(e.peer_id)}});
  }
  void operator()(const PeerConnAdded& e) {
    put(Level::Info, kConnection, "new peer connection added", {{"conn_info", conn_short(e.info)}});
  }
  void operator()(const PeerConnRemoved& e) {
    put(Level::Info, kConnection, "peer connection removed", {{"conn_info", conn_short(e.info)}});
  }
  void operator()(const ListenerAdded& e) {
    // Just the success record is skipped for this scheme; the two listener failure events below
    // are logged whatever the URL.
    if (e.url.scheme() == "ring") return;
    put(Level::Info, kInstance, "new listener added", {{"listener", e.url.as_str()}});
  }
  void operator()(const ListenerAddFailed& e) {
    put(Level::Warn, kInstance, "listener add failed", {{"listener", e.url.as_str()}, {"msg", e.text}});
  }
  void operator()(const ListenerAcceptFailed& e) {
    put(Level::Warn, kInstance, "listener accept failed", {{"listener", e.url.as_str()}, {"msg", e.text}});
  }
  void operator()(const ConnectionAccepted& e) {
    put(Level::Info, kConnection, "new connection accepted", {{"local", e.local_addr}, {"remote", e.remote_addr}});
  }
  void operator()(const ConnectionError& e) {
    // Connection and connect errors are logged at Info, whereas listener failures are at Warn and
    // tun device errors at Error.
    put(Level::Info, kConnection, "connection error",
        {{"local", e.local_addr}, {"remote", e.remote_addr}, {"err", e.error}});
  }
  void operator()(const ListenerPortMappingEstablished& e) {
    put(Level::Info, kInstance, "listener port mapping established",
        {{"local_listener", e.local_listener.as_str()}, {"mapped_listener", e.mapped_listener.as_str()},
         {"backend", e.backend}});
  }
  void operator()(const Connecting& e) { put(Level::Info, kConnection, "connecting to peer", {{"dst", e.url.as_str()}}); }
  void operator()(const ConnectError& e) {
    put(Level::Info, kConnection, "connect to peer error",
        {{"dst", e.url}, {"ip_version", e.ip_version}, {"error", e.error}});
  }
  void operator()(const VpnPortalStarted& e) { put(Level::Info, kInstance, "vpn portal started", {{"portal", e.text}}); }
  void operator()(const VpnPortalClientConnected& e) {
    put(Level::Info, kInstance, "vpn portal client connected", {{"portal", e.first}, {"client_addr", e.second}});
  }
  void operator()(const VpnPortalClientDisconnected& e) {
    put(Level::Info, kInstance, "vpn portal client disconnected", {{"portal", e.first}, {"client_addr", e.second}});
  }
  void operator()(const DhcpIpv4Changed& e) {
    put(Level::Info, kInstance, "dhcp ip changed", {{"old", debug_optional(e.previous)}, {"new", debug_optional(e.current)}});
  }
  void operator()(const DhcpIpv4Conflicted& e) {
    put(Level::Info, kInstance, "dhcp ip conflict", {{"ip", debug_optional(e.dropped)}});
  }
  void operator()(const PublicIpv6Changed& e) {
    put(Level::Info, kInstance, "public ipv6 changed",
        {{"old", debug_optional(e.previous)}, {"new", debug_optional(e.current)}});
  }
  void operator()(const PublicIpv6RoutesUpdated& e) {
    put(Level::Info, kInstance, "public ipv6 routes updated", {{"added", debug_list(e.added)}, {"removed", debug_list(e.removed)}});
  }
  void operator()(const PortForwardAdded& e) {
    // Any socket type other than UDP is printed as "TCP".
    put(Level::Info, kInstance, "port forward added",
        {{"local", socket_text(e.config.bind_addr())}, {"remote", socket_text(e.config.dst_addr())},
         {"proto", e.config.socket_type() == ::common::SocketType::UDP ? "UDP" : "TCP"}});
  }
  void operator()(const ConfigPatched& e) {
    // The patch's group secrets stay out of the log.
    auto patch = e.patch;
    // Presence is checked first because the mutable_ accessors create missing submessages, which
    // would then show up in the printed patch as if they had been sent.
    if (patch.has_acl() && patch.acl().has_acl() && patch.acl().acl().has_acl_v1() &&
        patch.acl().acl().acl_v1().has_group()) {
      // Only the copy is masked; the event itself is const and keeps its values.
      for (auto& declared : *patch.mutable_acl()->mutable_acl()->mutable_acl_v1()->mutable_group()->mutable_declares()) {
        declared.set_group_secret("********");
      }
    }
    put(Level::Info, kInstance, "config patched", {{"patch", proto::debug_text(patch)}});
  }
  void operator()(const ProxyCidrsUpdated& e) {
    put(Level::Info, kInstance, "proxy CIDRs updated", {{"added", debug_list(e.added)}, {"removed", debug_list(e.removed)}});
  }
  void operator()(const UdpBroadcastRelayStartResult& e) {
    const std::string backend = e.capture_backend ? "Some(" + velmora::quote_debug(*e.capture_backend) + ")" : "None";
    // One event type covers both outcomes: a set error makes it a Warn record carrying the error
    // text, otherwise it is an Info record.
    if (e.error) {
      put(Level::Warn, kInstance, "UDP broadcast relay start failed", {{"capture_backend", backend}, {"error", *e.error}});
    } else {
      put(Level::Info, kInstance, "UDP broadcast relay started", {{"capture_backend", backend}});
    }
  }
  void operator()(const CredentialChanged&) { put(Level::Info, kInstance, "credential changed", {}); }
};

// The parameters are taken by value so that the coroutine frame owns them: the task goes on after
// handle_event has returned.
boost::asio::awaitable<void> event_log_task(common::Uuid id, global_ctx::EventReceiver events, Resubscribe resubscribe) {
  for (;;) {
    auto item = co_await events.recv();
    if (item) {
      log_instance_event(id, *item);
      continue;
    }
    // A lag is the one error that can be survived, and only with a callback: calling an empty
    // std::function would throw. Every other error ends the task.
    if (item.error().code != velmora::async::RecvErrc::lagged || !resubscribe) co_return;
    auto fresh = resubscribe();
    if (!fresh) co_return;
    // The loop then waits on the new receiver. Events missed in the lag are not logged afterwards.
    events = std::move(*fresh);
  }
}

}  // namespace

void log_instance_event(const common::Uuid& id, const global_ctx::GlobalCtxEvent& event) {
  const std::string prefix = "[" + common::to_string(id) + "] ";
  // The visit runs to its end before this function returns, so the writer's reference to the local
  // prefix stays valid.
  std::visit(Writer{prefix}, event);
}

velmora::async::TaskHandle<void> handle_event(const boost::asio::any_io_executor& executor, common::Uuid id,
                                              global_ctx::EventReceiver events, Resubscribe resubscribe) {
  // Written on the calling thread before the task is spawned, so it precedes this task's event
  // records. Here the id is a field, not a message prefix.
  velmora::log::event(Level::Info, "tarnwick::instance_manager", "handle_event",
                      {{"instance_id", common::to_string(id)}});
  // The caller must keep the returned handle for as long as events are to be logged.
  return velmora::async::spawn(executor, event_log_task(id, std::move(events), std::move(resubscribe)), "handle_event");
}

}  // namespace tarnwick::instance_manager
