#include "tarnwick/tunnel/tunnel.hpp"

#include <sys/un.h>

#include <cstdio>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "velmora/base/utf8.hpp"
#include "velmora/net/socket_addr.hpp"

namespace tarnwick::tunnel {
namespace {

std::string url_debug(const std::optional<std::string>& url) {
  return url ? "Some(Url { url: \"" + *url + "\" })" : std::string("None");
}

// The callers' schemes are fixed texts and their addresses socket addresses or identifiers, so a URL that does not
// parse is a program fault.
Url fixed_url(const std::string& text) {
  auto url = Url::parse(text);
  if (!url) {
    std::fprintf(stderr, "invalid url: %s\n", text.c_str());
    std::abort();
  }
  return std::move(url).value();
}

// scheme://ip:port. The IP goes in without a scope: a URL host has no place for one (the WHATWG rules refuse
// "%" in an IPv6 host), and the tunnel descriptions name the peer by its address alone.
Url socket_url(const std::string& scheme, const std::string& ip, std::uint16_t port) {
  Url url = fixed_url(scheme + "://0.0.0.0");
  url.set_host(ip);
  url.set_port(port);
  return url;
}

}  // namespace

std::string tunnel_type(const TunnelInfo& info) { return info.tunnel_type(); }
std::optional<std::string> local_addr(const TunnelInfo& info) {
  return info.has_local_addr() ? std::optional<std::string>(info.local_addr().url()) : std::nullopt;
}
std::optional<std::string> remote_addr(const TunnelInfo& info) {
  return info.has_remote_addr() ? std::optional<std::string>(info.remote_addr().url()) : std::nullopt;
}
std::optional<std::string> resolved_remote_addr(const TunnelInfo& info) {
  return info.has_resolved_remote_addr() ? std::optional<std::string>(info.resolved_remote_addr().url())
                                         : std::nullopt;
}

TunnelInfo make_tunnel_info(std::string type, std::optional<std::string> local, std::optional<std::string> remote,
                            std::optional<std::string> resolved_remote) {
  TunnelInfo info;
  info.set_tunnel_type(std::move(type));
  if (local) info.mutable_local_addr()->set_url(std::move(*local));
  if (remote) info.mutable_remote_addr()->set_url(std::move(*remote));
  if (resolved_remote) info.mutable_resolved_remote_addr()->set_url(std::move(*resolved_remote));
  return info;
}

std::string debug_string(const std::optional<TunnelInfo>& info) {
  if (!info) return "None";
  return "Some(TunnelInfo { tunnel_type: \"" + info->tunnel_type() + "\", local_addr: " +
         url_debug(local_addr(*info)) + ", remote_addr: " + url_debug(remote_addr(*info)) +
         ", resolved_remote_addr: " + url_debug(resolved_remote_addr(*info)) + " })";
}

std::string debug_string(const Tunnel& tunnel) { return "Tunnel { info: " + debug_string(tunnel.info()) + " }"; }

std::string debug_string(const TunnelListener& listener) {
  return "TunnelListener { local_url: Url { url: \"" + listener.local_url().to_string() + "\" } }";
}

std::string debug_string(const TunnelConnector& connector) {
  return "TunnelConnector { remote_url: Url { url: \"" + connector.remote_url().to_string() + "\" } }";
}

std::string debug_string(const Throughput&) {
  return "Throughput { tx_bytes: .., rx_bytes: .., tx_packets: .., rx_packets: .. }";
}

Url build_url_from_socket_addr(const std::string& addr, const std::string& scheme) {
  if (auto parsed = velmora::net::parse_socket_addr(addr)) {
    return socket_url(scheme, velmora::net::to_string(parsed->ip), parsed->port);
  }
  return fixed_url(scheme + "://" + addr);  // an identifier, such as the ring kind's UUID
}

Url build_url_from_endpoint(const SocketAddr& addr, const std::string& scheme) {
  const auto& ip = addr.address();
  // Asio writes an IPv6 scope as "%<interface>"; the address without it is the same 16 bytes.
  std::string text = ip.is_v6() ? boost::asio::ip::address_v6(ip.to_v6().to_bytes()).to_string() : ip.to_string();
  return socket_url(scheme, text, addr.port());
}

std::optional<Url> build_unix_url(const std::string& path) {
  if (path.empty() || path.front() == '\0') return std::nullopt;
  std::string p = path.substr(0, std::min(path.size(), sizeof(sockaddr_un{}.sun_path)));
  if (auto nul = p.find('\0'); nul != std::string::npos) p.resize(nul);
  if (!velmora::is_valid_utf8(p)) return std::nullopt;
  auto url = Url::parse("unix://" + p);
  if (!url) return std::nullopt;
  return std::move(url).value();
}

}  // namespace tarnwick::tunnel
