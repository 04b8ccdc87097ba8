// The message conversions name ::common types as common::, so they come before the node headers.
#include "tarnwick/proto/conversions.hpp"
#include "tarnwick/connector/direct_targets.hpp"

#include <algorithm>
#include <set>

#include "velmora/log/log.hpp"

namespace tarnwick::connector {
namespace asio = boost::asio;
namespace {

using Level = velmora::log::Level;
constexpr std::string_view kTarget = "tarnwick::connector::direct";

bool is_udp(const tunnel::Url& url) {
  auto kind = tunnel::parse_url_scheme(url);
  return kind && *kind == tunnel::SchemeKind::Udp;
}

// A scheme that can name a listener reachable from another host: tcp, udp and the kinds the factory does not
// build (they fail there, in their own batch).
bool dialable_from_peer_list(const tunnel::Url& url) {
  auto kind = tunnel::parse_url_scheme(url);
  return !kind || tunnel::ip_scheme(*kind).has_value();
}

std::optional<std::string> with_host(const tunnel::Url& listener, const std::string& host) {
  tunnel::Url copy = listener;
  copy.set_host(host);
  if (copy.host() != host) return std::nullopt;
  return copy.to_string();
}

bool left_out_of_v6_expansion(const asio::ip::address_v6& a, const TargetChecks& checks) {
  if (checks.is_managed_ipv6 && checks.is_managed_ipv6(a)) return true;
  if (a.is_unspecified() || a.is_loopback()) return true;
  auto b = a.to_bytes();
  if (b[0] == 0xff) return true;                                  // multicast
  if ((b[0] & 0xfe) == 0xfc) return true;                         // unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;         // link-local
  return false;
}

}  // namespace

std::vector<tunnel::Url> usable_listeners(const ::peer_rpc::GetIpListResponse& reply, bool enable_ipv6,
                                          const std::string& default_protocol) {
  std::vector<std::pair<int, tunnel::Url>> usable;
  for (const auto& l : reply.listeners()) {
    auto url = tunnel::Url::parse(l.url());
    if (!url || !dialable_from_peer_list(*url)) continue;
    if (!url->port()) {
      auto kind = tunnel::parse_url_scheme(*url);
      if (!kind || !tunnel::ip_scheme(*kind)) continue;
    }
    auto host_kind = url->value().host_kind();
    if (host_kind == velmora::net::HostKind::None || host_kind == velmora::net::HostKind::Empty) continue;
    if (host_kind == velmora::net::HostKind::Ipv6 && !enable_ipv6) continue;
    int priority = url->scheme() == default_protocol ? 3 : url->scheme() == "udp" ? 2 : 1;
    usable.emplace_back(priority, std::move(*url));
  }
  std::stable_sort(usable.begin(), usable.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Consumed from the end: the highest priority, and within one the later listener, first.
  std::vector<tunnel::Url> out;
  for (auto it = usable.rbegin(); it != usable.rend(); ++it) out.push_back(it->second);
  return out;
}

bool has_own_listener_on_port(const std::vector<velmora::net::Url>& running, bool udp, std::uint16_t port) {
  for (const auto& r : running) {
    if (!r.port() || *r.port() != port) continue;
    bool r_udp = r.scheme() == "udp";
    if (r_udp == udp) return true;
  }
  return false;
}

std::vector<std::string> listener_targets(const tunnel::Url& listener, const tunnel::SocketAddr& resolved,
                                          const ::peer_rpc::GetIpListResponse& reply,
                                          const std::vector<velmora::net::Url>& running, const TargetChecks& checks) {
  std::vector<std::string> out;
  const bool udp = is_udp(listener);
  const auto port = resolved.port();
  auto is_self = [&](const asio::ip::address& ip) {
    return checks.is_self && checks.is_self(tunnel::SocketAddr(ip, port), udp);
  };
  const auto& ip = resolved.address();
  if (ip.is_v4()) {
    auto v4 = ip.to_v4();
    if (v4.is_unspecified()) {
      bool own = has_own_listener_on_port(running, udp, port);
      std::vector<asio::ip::address_v4> peers;
      for (const auto& a : reply.interface_ipv4s()) peers.emplace_back(proto::to_address(a).octets);
      if (reply.has_public_ipv4()) peers.emplace_back(proto::to_address(reply.public_ipv4()).octets);
      for (const auto& x : peers) {
        if (own && is_self(x)) {
          velmora::log::event(Level::Debug, kTarget, "skip self-connection (0.0.0.0 expansion)",
                              {{"ip", x.to_string()}, {"listener", listener.to_string()}});
          continue;
        }
        auto text = with_host(listener, x.to_string());
        if (!text) {
          velmora::log::event(Level::Error, kTarget, "failed to set host for interface ipv4",
                              {{"ip", x.to_string()}, {"listener", listener.to_string()}});
          continue;
        }
        out.push_back(*text);
      }
      return out;
    }
    if ((v4.to_bytes()[0]) == 127) return out;
    if (is_self(ip)) {
      velmora::log::event(Level::Debug, kTarget, "skip self-connection (specific IPv4)", {{"listener", listener.to_string()}});
      return out;
    }
    out.push_back(listener.to_string());
    return out;
  }
  auto v6 = ip.to_v6();
  if (v6.is_unspecified()) {
    bool own = has_own_listener_on_port(running, udp, port);
    std::set<asio::ip::address_v6> expansion;
    for (const auto& a : reply.interface_ipv6s()) {
      asio::ip::address_v6 x(proto::to_address(a).octets);
      if (!left_out_of_v6_expansion(x, checks)) expansion.insert(x);
    }
    if (reply.has_public_ipv6()) {
      asio::ip::address_v6 x(proto::to_address(reply.public_ipv6()).octets);
      if (!left_out_of_v6_expansion(x, checks)) expansion.insert(x);
    }
    for (const auto& x : expansion) {
      if (own && is_self(x)) {
        velmora::log::event(Level::Debug, kTarget, "skip self-connection (:: expansion)",
                            {{"ip", x.to_string()}, {"listener", listener.to_string()}});
        continue;
      }
      auto text = with_host(listener, x.to_string());
      if (!text) {
        velmora::log::event(Level::Error, kTarget, "failed to set host for public ipv6",
                            {{"ip", x.to_string()}, {"listener", listener.to_string()}});
        continue;
      }
      out.push_back(*text);
    }
    return out;
  }
  if (checks.is_managed_ipv6 && checks.is_managed_ipv6(v6)) {
    velmora::log::event(Level::Debug, kTarget, "skip Tarnwick-managed IPv6 as direct-connect target",
                        {{"listener", listener.to_string()}});
    return out;
  }
  if (v6.is_loopback()) return out;
  if (is_self(ip)) {
    velmora::log::event(Level::Debug, kTarget, "skip self-connection (specific IPv6)", {{"listener", listener.to_string()}});
    return out;
  }
  out.push_back(listener.to_string());
  return out;
}

std::vector<std::string> PassTargets::take(std::vector<std::string> targets) {
  std::size_t room = kMaxTargetsPerPass - used_;
  if (targets.size() > room) {
    velmora::log::event(Level::Warn, kTarget, "direct connect targets over the per-pass limit, rest skipped",
                        {{"skipped", std::to_string(targets.size() - room)}});
    targets.resize(room);
  }
  used_ += targets.size();
  return targets;
}

}  // namespace tarnwick::connector
