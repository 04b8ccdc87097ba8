/*
 * Decides whether a new portal client is let in. The hook first matches the client's remote
 * address against the whitelist, then asks for the users that hold the client's end of a loopback
 * connection. The first refusal ends the decision and its text is what the caller gets; an
 * admitted client's tunnel info is passed on unchanged.
 */
#include "tarnwick/portal/portal_whitelist.hpp"

#include <unistd.h>

#include "tarnwick/portal/socket_owner.hpp"
#include "velmora/net/url.hpp"

namespace tarnwick::portal {
namespace {

std::string entry_text(const WhitelistEntry& entry) {
  if (const auto* v4 = std::get_if<velmora::net::Ipv4Network>(&entry)) {
    return "V4(" + velmora::net::to_string(v4->address()) + "/" + std::to_string(v4->prefix_len()) + ")";
  }
  const auto& v6 = std::get<velmora::net::Ipv6Network>(entry);
  return "V6(" + velmora::net::to_string(v6.address()) + "/" + std::to_string(v6.prefix_len()) + ")";
}

// An entry admits addresses of its own family; no conversion between IPv4 and IPv6 is made here.
bool admits(const WhitelistEntry& entry, const velmora::net::IpAddr& address) {
  if (const auto* v4 = std::get_if<velmora::net::Ipv4Network>(&entry)) return address.is_v4() && v4->contains(address.v4());
  return address.is_v6() && std::get<velmora::net::Ipv6Network>(entry).contains(address.v6());
}

}  // namespace

Whitelist default_whitelist() {
  return {velmora::net::parse_ipv4_network("127.0.0.0/8").value(), velmora::net::parse_ipv6_network("::1/128").value()};
}

std::string whitelist_debug_text(const Whitelist& whitelist) {
  std::string out = "[";
  for (std::size_t i = 0; i < whitelist.size(); ++i) {
    if (i > 0) out += ", ";
    out += entry_text(whitelist[i]);
  }
  return out + "]";
}

velmora::Result<std::optional<::common::TunnelInfo>, std::string> portal_client_filter(
    const Whitelist& whitelist, std::optional<::common::TunnelInfo> info) {
  if (!info) return velmora::err(std::string("tunnel info is None"));
  if (!info->has_remote_addr()) return velmora::err(std::string("remote_addr is None"));
  const std::string& remote = info->remote_addr().url();
  auto url = velmora::net::Url::parse(remote);
  if (!url) return velmora::err("Failed to parse remote URL '" + remote + "': " + std::string(velmora::net::reason_text(url.error())));
  auto host = url->host_str();
  if (!host) return velmora::err("No host found in remote URL '" + remote + "'");
  std::string_view bare = *host;
  // An IPv6 host in a URL stands in brackets, so "[::1]" is cut to "::1" before parsing. The size
  // test comes first because front() and back() need a non-empty text.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  auto address = velmora::net::parse_ip_addr(bare);
  if (!address) return velmora::err("Failed to parse IP address '" + *host + "': " + address.error().message());
  // One matching entry is enough. An empty whitelist matches nothing and therefore refuses each
  // client.
  for (const auto& entry : whitelist) {
    if (admits(entry, *address)) return info;
  }
  return velmora::err("Rpc portal client IP " + velmora::net::to_string(*address) + " not in whitelist: " +
                      whitelist_debug_text(whitelist) + ", ignoring client.");
}

namespace {

velmora::Result<TcpEnd, std::string> tcp_end_of(const std::string& url_text) {
  auto url = velmora::net::Url::parse(url_text);
  if (!url) return velmora::err("Failed to parse URL '" + url_text + "'");
  auto host = url->host_str();
  if (!host) return velmora::err("No host found in URL '" + url_text + "'");
  std::string_view bare = *host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  auto address = velmora::net::parse_ip_addr(bare);
  if (!address) return velmora::err("Failed to parse IP address '" + *host + "'");
  // A URL that names no port yields port 0 here instead of an error.
  return TcpEnd{*address, url->port().value_or(0)};
}

}  // namespace

velmora::Result<void, std::string> portal_client_owner_check(const ::common::TunnelInfo& info, uid_t node_uid) {
  auto client = tcp_end_of(info.remote_addr().url());
  if (!client) return velmora::err(std::move(client).error());
  // Clients from other addresses pass this check without a lookup; for them the whitelist alone
  // decides.
  if (!is_loopback(client->address)) return {};
  if (!info.has_local_addr()) return velmora::err(std::string("local_addr is None"));
  auto server = tcp_end_of(info.local_addr().url());
  if (!server) return velmora::err(std::move(server).error());
  auto owners = tcp_socket_owners(*client, *server);
  if (!owners) return velmora::err("portal client's user cannot be read: " + owners.error());
  // Finding no socket is a refusal too: an unknown user is not taken for a permitted one.
  if (owners->empty()) return velmora::err(std::string("portal client's socket not found, its user is unknown"));
  // Each owner found has to be root or the node's user. With node uid 1000, owners 1000 and 1001
  // lead to a refusal that names 1001.
  for (const uid_t uid : *owners) {
    if (uid != 0 && uid != node_uid) {
      return velmora::err("portal client of uid " + std::to_string(uid) + " refused: not the node's user");
    }
  }
  return {};
}

boost::asio::awaitable<velmora::Result<std::optional<::common::TunnelInfo>, std::string>>
PortalWhitelistHook::on_new_client(std::optional<::common::TunnelInfo> info) {
  auto admitted = portal_client_filter(whitelist_, std::move(info));
  if (!admitted) co_return admitted;
  // Both dereferences hold a value: errors have returned above, and the filter refuses an empty
  // info. The owner check also relies on the filter having seen a remote address.
  auto owner = portal_client_owner_check(**admitted, ::geteuid());
  if (!owner) co_return velmora::err(std::move(owner).error());
  co_return admitted;
}

boost::asio::awaitable<void> PortalWhitelistHook::on_client_closed(std::optional<::common::TunnelInfo>) { co_return; }

}  // namespace tarnwick::portal
