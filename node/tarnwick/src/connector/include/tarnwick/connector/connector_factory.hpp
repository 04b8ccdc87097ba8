#pragma once
// From the text of a peer URL to a connector that is ready to connect (not yet connected): the kind by the
// scheme; for tcp and udp the host resolved, overlay-backed IPv6 candidates refused and one address chosen.
//
// URLs found inside an HTTP answer or a DNS record are built with the source that named them: only tcp, udp,
// http, https, txt and srv are taken from there, and such indirections nest at most kMaxUrlIndirections deep.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarnwick/common/error_enums.hpp"
#include "tarnwick/global_ctx/global_ctx.hpp"
#include "tarnwick/tunnel/tunnel.hpp"

namespace tarnwick::connector {

using common::CommonError;
using tunnel::IpVersion;
using ConnectorPtr = std::unique_ptr<tunnel::TunnelConnector>;
template <class T>
using CommonResult = velmora::Result<T, CommonError>;

inline constexpr int kMaxUrlIndirections = 4;

// Where a URL came from when it was not configured: the text names it in refusals ("http response").
struct UrlOrigin {
  int depth = 0;
  std::string source;
};

boost::asio::awaitable<CommonResult<ConnectorPtr>> create_connector_by_url(
    std::string url, std::shared_ptr<global_ctx::GlobalCtx> global_ctx, IpVersion ip_version);
// The same for a URL found by another connector at `origin`.
boost::asio::awaitable<CommonResult<ConnectorPtr>> create_connector_by_url(
    std::string url, std::shared_ptr<global_ctx::GlobalCtx> global_ctx, IpVersion ip_version, UrlOrigin origin);

// The local addresses a tcp or udp connector to `chosen` dials from when the flag bind_device is on: for an IPv4
// target the interface IPv4s of `local` (the physical interfaces' and the route's source), without the node's
// virtual IPv4; for an IPv6 target its interface IPv6s and public IPv6, without the overlay's own. Port 0 each.
std::vector<tunnel::SocketAddr> physical_bind_addrs(const global_ctx::GlobalCtx& global_ctx,
                                                   const ::peer_rpc::GetIpListResponse& local,
                                                   const tunnel::SocketAddr& chosen);

// A URL of a non-web scheme with a domain host gets the ASCII form of its percent-decoded host.
velmora::Result<tunnel::Url, common::Error> normalize_url_host(tunnel::Url url);

// True for the IPv6 addresses the overlay itself assigns: the node's own virtual IPv6 address and its public
// IPv6 address (the route addresses of public-IPv6 leases are not kept in the context yet).
bool is_managed_ipv6(const global_ctx::GlobalCtx& global_ctx, const boost::asio::ip::address_v6& address);

}  // namespace tarnwick::connector
