#pragma once
// Which clients the management portal serves: those whose IP address lies in one of the whitelist's networks of
// the same family (an IPv4-mapped IPv6 client is an IPv6 client). Everyone else is refused before any call.

#include <sys/types.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarnwick/proto/messages.hpp"
#include "tarnwick/rpc/standalone.hpp"
#include "velmora/base/result.hpp"
#include "velmora/net/ip_network.hpp"

namespace tarnwick::portal {

using WhitelistEntry = std::variant<velmora::net::Ipv4Network, velmora::net::Ipv6Network>;
using Whitelist = std::vector<WhitelistEntry>;

// 127.0.0.0/8 and ::1/128.
Whitelist default_whitelist();
// [V4(127.0.0.0/8), V6(::1/128)]
std::string whitelist_debug_text(const Whitelist& whitelist);

// The tunnel information unchanged when its remote address is admitted, else the reason for the refusal.
velmora::Result<std::optional<::common::TunnelInfo>, std::string> portal_client_filter(
    const Whitelist& whitelist, std::optional<::common::TunnelInfo> info);

// A client on a loopback address is served only when its own socket belongs to `node_uid` or to root (any local
// user can reach a loopback port, and the portal hands out secrets and runs instances); the whitelist alone
// decides for other addresses. "portal client of uid <n> refused: not the node's user" otherwise.
velmora::Result<void, std::string> portal_client_owner_check(const ::common::TunnelInfo& info, uid_t node_uid);

// The whitelist, then the owner check above with the node's effective user.
class PortalWhitelistHook final : public rpc::StandaloneClientHook {
 public:
  explicit PortalWhitelistHook(Whitelist whitelist) : whitelist_(std::move(whitelist)) {}
  boost::asio::awaitable<velmora::Result<std::optional<::common::TunnelInfo>, std::string>> on_new_client(
      std::optional<::common::TunnelInfo> info) override;
  boost::asio::awaitable<void> on_client_closed(std::optional<::common::TunnelInfo> info) override;
  const Whitelist& whitelist() const { return whitelist_; }

 private:
  const Whitelist whitelist_;
};

}  // namespace tarnwick::portal
