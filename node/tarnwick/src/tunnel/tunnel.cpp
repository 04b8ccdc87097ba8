/*
 * Turns tunnel addresses into URLs and tunnel objects into text for logs. Addresses in a
 * TunnelInfo are optional submessages, and the accessors and make_tunnel_info keep "not set" apart
 * from "set" in both directions. The debug_string overloads build on those accessors and nest into
 * one another, from tunnel to info to address. The URL builders end in Url::parse, but put IP
 * hosts and ports in through setters.
 */
#include "tunnel/tunnel.hpp"

#include <cstdlib>

#include <boost/asio/ip/address.hpp>

#include "velmora/utf8.hpp"

namespace tarnwick::tunnel {
namespace {

std::string url_debug(const std::optional<std::string>& url) {
  return url ? "Some(Url { url: \"" + *url + "\" })" : std::string("None");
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

// Each mutable_ call creates its submessage, so it runs only for a value that is present;
// otherwise an absent address would later read back as set.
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

// The argument is unnamed because the counters are left out: the text is the same for every
// Throughput.
std::string debug_string(const Throughput&) {
  return "Throughput { tx_bytes: .., rx_bytes: .., tx_packets: .., rx_packets: .. }";
}

Url build_url_from_socket_addr(const std::string& addr, const std::string& scheme) {
  // A socket address is "a.b.c.d:port" or "[v6]:port".
  std::string host;
  std::string port_text;
  bool parsed = false;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find("]:");
    if (close != std::string::npos) {
      host = addr.substr(1, close - 1);
      port_text = addr.substr(close + 2);
    }
  } else {
    // Without brackets just one colon is allowed. Text such as "::1:80" does not show where the
    // address ends, so host stays empty and the address counts as unparsed.
    auto colon = addr.rfind(':');
    if (colon != std::string::npos && addr.find(':') == colon) {
      host = addr.substr(0, colon);
      port_text = addr.substr(colon + 1);
    }
  }
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(host, ec);
  char* end = nullptr;
  // 70000 lies above the port limit, so a missing port fails the range check below; end also stays
  // null then.
  unsigned long port = port_text.empty() ? 70000 : std::strtoul(port_text.c_str(), &end, 10);
  if (!ec && end != nullptr && *end == '\0' && port <= 65535 && (!host.empty()) &&
      (ip.is_v6() == (addr.front() == '['))) {
    parsed = true;
  }
  // The IPv4 host is only a placeholder that parses; set_host then replaces it. Text that is no IP
  // and port goes to Url::parse as it stands.
  std::string text = parsed ? scheme + "://0.0.0.0" : scheme + "://" + addr;
  auto url = Url::parse(text);
  if (!url) std::abort();  // schemes are fixed texts of the callers: a failure is a program fault
  if (parsed) {
    url->set_host(ip.to_string());
    url->set_port(static_cast<std::uint16_t>(port));
  }
  return std::move(url).value();
}

// The scheme must be one Url::parse accepts, as the result is used without a check.
Url build_url_from_endpoint(const SocketAddr& addr, const std::string& scheme) {
  auto url = Url::parse(scheme + "://0.0.0.0");
  url->set_host(addr.address().to_string());
  url->set_port(addr.port());
  return std::move(url).value();
}

std::optional<Url> build_unix_url(const std::string& path) {
  if (path.empty() || path.front() == '\0') return std::nullopt;
  std::string p = path.substr(0, std::min<std::size_t>(path.size(), 108));
  if (auto nul = p.find('\0'); nul != std::string::npos) p.resize(nul);
  // Checked after the cut to 108 bytes, since the cut can split a multi-byte character; such a
  // path gives no URL.
  if (!velmora::is_valid_utf8(p)) return std::nullopt;
  auto url = Url::parse("unix://" + p);
  if (!url) return std::nullopt;
  return std::move(url).value();
}

}  // namespace tarnwick::tunnel
