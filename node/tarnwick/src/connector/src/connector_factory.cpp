// The message conversions name ::common types as common::, so they come before the node headers.
#include "tarnwick/proto/conversions.hpp"
#include "tarnwick/connector/connector_factory.hpp"

#include <random>

#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include "tarnwick/common/error_constructors.hpp"
#include "tarnwick/connector/dns_connector.hpp"
#include "tarnwick/connector/http_connector.hpp"
#include "tarnwick/tunnel/resolve.hpp"
#include "tarnwick/tunnel/ring.hpp"
#include "tarnwick/tunnel/tcp.hpp"
#include "tarnwick/tunnel/udp_connector.hpp"
#include "tarnwick/tunnel/unix.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/net/idna.hpp"
#include "velmora/net/url.hpp"

namespace tarnwick::connector {
namespace asio = boost::asio;
using tunnel::SchemeKind;

namespace {

bool is_web_scheme(const std::string& s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::string bracketed(const tunnel::SocketAddr& a) {
  return fmt::format("[{}]:{}", a.address().to_string(), a.port());
}

struct Utf8Failure {
  std::size_t valid_up_to;
  std::string message() const { return fmt::format("invalid utf-8 sequence from index {}", valid_up_to); }
};

// The local address the system would use towards `target`, learnt from a connected UDP socket (nothing sent).
velmora::Result<asio::ip::address, boost::system::error_code> local_source_for(asio::io_context& io,
                                                                               const tunnel::SocketAddr& target) {
  boost::system::error_code ec;
  asio::ip::udp::socket probe(io);
  probe.open(asio::ip::udp::v6(), ec);
  if (!ec) probe.bind(asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0), ec);
  if (!ec) probe.connect(asio::ip::udp::endpoint(target.address(), target.port()), ec);
  asio::ip::udp::endpoint local;
  if (!ec) local = probe.local_endpoint(ec);
  if (ec) return velmora::err(ec);
  return local.address();
}

bool allowed_from_origin(SchemeKind kind) {
  return kind == SchemeKind::Tcp || kind == SchemeKind::Udp || kind == SchemeKind::Http ||
         kind == SchemeKind::Https || kind == SchemeKind::Txt || kind == SchemeKind::Srv;
}

}  // namespace

bool is_managed_ipv6(const global_ctx::GlobalCtx& global_ctx, const asio::ip::address_v6& address) {
  const auto bytes = address.to_bytes();
  if (auto own = global_ctx.get_ipv6(); own && own->address.octets == bytes) return true;
  if (auto public_v6 = global_ctx.get_public_ipv6(); public_v6 && public_v6->address.octets == bytes) return true;
  // The public-IPv6 route addresses given to peers come with the public-IPv6 lease work; until then the context
  // holds none.
  return false;
}

std::vector<tunnel::SocketAddr> physical_bind_addrs(const global_ctx::GlobalCtx& global_ctx,
                                                   const ::peer_rpc::GetIpListResponse& local,
                                                   const tunnel::SocketAddr& chosen) {
  std::vector<tunnel::SocketAddr> out;
  if (chosen.address().is_v4()) {
    const auto own = global_ctx.get_ipv4();
    for (const auto& a : local.interface_ipv4s()) {
      // The node's virtual address shows up when the overlay carries the default route (an exit node): an
      // underlay connection pinned to it would run through the overlay itself.
      if (own && own->address.to_u32() == a.addr()) continue;
      out.emplace_back(asio::ip::address_v4(a.addr()), 0);
    }
    return out;
  }
  auto add_v6 = [&](const ::common::Ipv6Addr& a) {
    const auto ip = asio::ip::address_v6(proto::to_address(a).octets);
    if (!is_managed_ipv6(global_ctx, ip)) out.emplace_back(ip, 0);
  };
  for (const auto& a : local.interface_ipv6s()) add_v6(a);
  if (local.has_public_ipv6()) add_v6(local.public_ipv6());
  return out;
}

velmora::Result<tunnel::Url, common::Error> normalize_url_host(tunnel::Url url) {
  const auto& value = url.value();
  if (is_web_scheme(url.scheme()) || value.host_kind() != velmora::net::HostKind::Opaque) return url;
  std::string decoded = velmora::net::percent_decode(url.host());
  if (auto fault = velmora::first_utf8_fault(decoded)) {
    return velmora::err(common::Error::from_source(Utf8Failure{fault->valid_up_to}));
  }
  auto ascii = velmora::net::domain_to_ascii(decoded);
  if (!ascii) return velmora::err(common::Error::from_source(ascii.error()));
  if (*ascii == url.host()) return url;
  // The decoded host may hold what a URL host cannot ("%20", "%3C"): the URL's refusal is the error.
  if (auto set = url.try_set_host(*ascii); !set) return velmora::err(common::Error::from_source(set.error()));
  if (url.host() != *ascii) {
    return velmora::err(common::Error::from_source(velmora::net::UrlParseError::InvalidDomainCharacter));
  }
  return url;
}

// tcp and udp: resolve, refuse overlay-backed IPv6 candidates, choose one address at random.
asio::awaitable<CommonResult<ConnectorPtr>> build_ip_connector(tunnel::Url url, SchemeKind kind,
                                                               std::shared_ptr<global_ctx::GlobalCtx> global_ctx,
                                                               IpVersion ip_version) {
  ConnectorPtr connector;
  auto resolved = co_await tunnel::resolve_url_socket_addrs(url);
  if (!resolved) {
    co_return velmora::err(CommonError(CommonError::TunnelError{common::TunnelError::InvalidAddr{fmt::format(
        "failed to resolve socket addr, url: {}, error: {}", url.to_string(), resolved.error().message())}}));
  }
  std::vector<tunnel::SocketAddr> accepted;
  std::optional<std::string> refusal;
  asio::io_context probe_io;
  for (const auto& candidate : *resolved) {
    const auto& ip = candidate.address();
    if (ip_version == IpVersion::V4 && !ip.is_v4()) continue;
    if (ip_version == IpVersion::V6 && !ip.is_v6()) continue;
    if (ip.is_v4()) {
      accepted.push_back(candidate);
      continue;
    }
    if (is_managed_ipv6(*global_ctx, ip.to_v6())) {
      refusal = fmt::format("{} resolves to Tarnwick-managed IPv6 {}", url.to_string(), ip.to_string());
      continue;
    }
    auto local = local_source_for(probe_io, candidate);
    if (!local) {
      if (ip_version == IpVersion::V6) {
        co_return velmora::err(CommonError(CommonError::IOError{local.error()}));
      }
      refusal = fmt::format("{} IPv6 candidate {} could not be validated: {}", url.to_string(),
                            bracketed(candidate), local.error().message());
      continue;
    }
    if (local->is_v6() && is_managed_ipv6(*global_ctx, local->to_v6())) {
      refusal = fmt::format("{} would use Tarnwick-managed IPv6 {} as local source for {}", url.to_string(),
                            local->to_string(), bracketed(candidate));
      continue;
    }
    accepted.push_back(candidate);
  }
  if (accepted.empty()) {
    if (refusal) {
      co_return velmora::err(
          CommonError(CommonError::InvalidUrl{*refusal + ", refusing overlay-backed underlay connection"}));
    }
    co_return velmora::err(CommonError(CommonError::TunnelError{common::TunnelError::NoDnsRecordFound{ip_version}}));
  }
  thread_local std::mt19937_64 rng{std::random_device{}()};
  auto chosen = accepted[std::uniform_int_distribution<std::size_t>(0, accepted.size() - 1)(rng)];
  bool any_v4 = std::any_of(accepted.begin(), accepted.end(), [](auto& a) { return a.address().is_v4(); });
  bool any_v6 = std::any_of(accepted.begin(), accepted.end(), [](auto& a) { return a.address().is_v6(); });
  IpVersion effective = ip_version;
  if (ip_version == IpVersion::Both) effective = any_v4 && any_v6 ? IpVersion::Both : any_v4 ? IpVersion::V4 : IpVersion::V6;
  if (kind == SchemeKind::Tcp) {
    connector = std::make_unique<tunnel::TcpTunnelConnector>(url);
  } else {
    connector = std::make_unique<tunnel::UdpTunnelConnector>(url, global_ctx->clock());
  }
  connector->set_resolved_addr(chosen);
  // A loopback target is never reached through a physical interface: a socket pinned to one would wait for an
  // answer that cannot come, so such a connect dials unbound.
  if (global_ctx->get_flags().bind_device() && !chosen.address().is_loopback()) {
    if (auto collector = global_ctx->get_ip_collector()) {
      connector->set_bind_addrs(physical_bind_addrs(*global_ctx, collector->collect_ip_addrs(), chosen));
    }
  }
  connector->set_ip_version(effective);
  co_return connector;
}

asio::awaitable<CommonResult<ConnectorPtr>> create_connector_by_url(std::string url,
                                                                    std::shared_ptr<global_ctx::GlobalCtx> global_ctx,
                                                                    IpVersion ip_version) {
  // Temporaries inside a co_await expression are kept out: g++ 12 destroys some of them twice.
  UrlOrigin configured;
  auto r = co_await create_connector_by_url(std::move(url), std::move(global_ctx), ip_version, std::move(configured));
  co_return r;
}

asio::awaitable<CommonResult<ConnectorPtr>> create_connector_by_url(std::string text,
                                                                    std::shared_ptr<global_ctx::GlobalCtx> global_ctx,
                                                                    IpVersion ip_version, UrlOrigin origin) {
  auto parsed = tunnel::Url::parse(text);
  if (!parsed) co_return velmora::err(CommonError(CommonError::InvalidUrl{text}));
  auto normalised = normalize_url_host(std::move(*parsed));
  if (!normalised) co_return velmora::err(CommonError(CommonError::DynamicError{normalised.error()}));
  tunnel::Url url = std::move(*normalised);
  auto kind = tunnel::parse_url_scheme(url);
  if (!kind) {
    co_return velmora::err(CommonError(CommonError::TunnelError{common::TunnelError::InvalidProtocol{url.scheme()}}));
  }
  if (origin.depth > 0) {
    // A URL someone else's answer named: never a local socket or an in-process ring, and no endless chains.
    if (!allowed_from_origin(*kind)) {
      co_return velmora::err(CommonError(CommonError::InvalidUrl{
          fmt::format("url scheme {} is not allowed from {}", url.scheme(), origin.source)}));
    }
    if (origin.depth > kMaxUrlIndirections) {
      co_return velmora::err(CommonError(CommonError::InvalidUrl{"too many url indirections"}));
    }
  }
  if (*kind == SchemeKind::Tcp || *kind == SchemeKind::Udp) {
    auto built = co_await build_ip_connector(std::move(url), *kind, global_ctx, ip_version);
    co_return built;
  }
  ConnectorPtr connector;
  if (*kind == SchemeKind::Unix) {
    connector = std::make_unique<tunnel::UnixTunnelConnector>(url);
  } else if (*kind == SchemeKind::Ring) {
    connector = std::make_unique<tunnel::RingTunnelConnector>(url);
  } else if (*kind == SchemeKind::Http || *kind == SchemeKind::Https) {
    connector = std::make_unique<HttpTunnelConnector>(url, global_ctx, origin.depth);
  } else {
    if (url.value().host_kind() == velmora::net::HostKind::None || url.host().empty()) {
      co_return velmora::err(CommonError(
          CommonError::InvalidUrl{fmt::format("host should not be empty in txt or srv url: {}", url.to_string())}));
    }
    connector = std::make_unique<DnsTunnelConnector>(url, global_ctx, origin.depth);
  }
  connector->set_ip_version(ip_version);
  co_return connector;
}

}  // namespace tarnwick::connector
