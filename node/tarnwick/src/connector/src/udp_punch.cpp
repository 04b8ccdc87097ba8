// The message conversions name ::common types as common::, so they come before the node headers.
#include "tarnwick/proto/conversions.hpp"
#include "tarnwick/connector/udp_punch.hpp"

#include <array>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tarnwick/connector/connector_factory.hpp"
#include "tarnwick/stun/stun_codec.hpp"
#include "tarnwick/tunnel/resolve.hpp"
#include "tarnwick/tunnel/udp_connector.hpp"
#include "velmora/async/select.hpp"
#include "velmora/log/log.hpp"
#include "velmora/net/ip_addr.hpp"

namespace tarnwick::connector {
namespace asio = boost::asio;
namespace {

using Level = velmora::log::Level;
constexpr std::string_view kTarget = "tarnwick::connector::direct";

struct TextCause {
  std::string text;
  std::string message() const { return text; }
};

CommonError with_context(std::string cause, std::string context) {
  return CommonError(CommonError::DynamicError{common::Error::wrap_formatted(TextCause{std::move(cause)}, std::move(context))});
}

CommonError from_text(std::string text) {
  return CommonError(CommonError::DynamicError{common::Error::from_text(std::move(text))});
}

std::string common_text(const CommonError& e) { return e.message(); }

velmora::net::IpAddr to_net(const asio::ip::address& ip) {
  if (ip.is_v4()) return velmora::net::Ipv4Addr{ip.to_v4().to_bytes()};
  return velmora::net::Ipv6Addr{ip.to_v6().to_bytes()};
}

stun::TransactionId new_transaction_id() {
  thread_local std::mt19937 rng{std::random_device{}()};
  stun::TransactionId id{};
  for (auto& b : id) b = static_cast<std::uint8_t>(rng());
  return id;
}

// One server: a request now and again after a third of the wait; the first success answer with our id from the
// server's address wins. Anything else that arrives meanwhile is not ours and is dropped.
asio::awaitable<std::optional<tunnel::UdpEndpoint>> ask_stun_server(tunnel::UdpSocket& socket,
                                                                    const tunnel::UdpEndpoint& server,
                                                                    velmora::async::Clock& clock) {
  stun::StunMessage request;
  request.transaction_id = new_transaction_id();
  auto bytes = stun::encode_stun_message(request);
  if (!bytes) co_return std::nullopt;
  const auto deadline = clock.now() + kStunServerWait;
  auto next_send = clock.now();
  std::array<std::uint8_t, 1024> room{};
  while (clock.now() < deadline) {
    if (clock.now() >= next_send) {
      boost::system::error_code ignored;
      socket.send_to(asio::buffer(*bytes), server, 0, ignored);
      next_send = clock.now() + kStunServerWait / 3;
    }
    const auto until = std::min(next_send, deadline);
    tunnel::UdpEndpoint from;
    auto receive = socket.async_receive_from(asio::buffer(room), from, asio::as_tuple(asio::use_awaitable));
    auto got = co_await velmora::async::timeout(clock, until - clock.now(), std::move(receive));
    if (!got) continue;
    auto [ec, n] = *got;
    if (ec || from != server) continue;
    auto answer = stun::decode_stun_message(std::span<const std::uint8_t>(room.data(), n));
    if (!answer || answer->message_class != stun::StunMessageClass::SuccessResponse ||
        answer->transaction_id != request.transaction_id) {
      continue;
    }
    const stun::TransportAddress* mapped = nullptr;
    if (const auto* x = answer->first<stun::XorMappedAddress>()) mapped = &x->address;
    else if (const auto* x2 = answer->first<stun::XorMappedAddress2>()) mapped = &x2->address;
    else if (const auto* m = answer->first<stun::MappedAddress>()) mapped = &m->address;
    if (mapped == nullptr) co_return std::nullopt;
    co_return tunnel::UdpEndpoint(mapped->ip, mapped->port);
  }
  co_return std::nullopt;
}

// The common end of both paths: the UDP tunnel over the path's socket, handed to the peer manager as a direct
// connection expecting `dst_peer_id`.
asio::awaitable<PunchedConn> connect_over_socket(const DirectAttemptContext& ctx, tunnel::UdpSocketPtr socket,
                                                 const tunnel::Url& remote_url, std::uint32_t dst_peer_id) {
  tunnel::UdpTunnelConnector connector(remote_url, ctx.global_ctx->clock());
  VELMORA_CO_TRY(auto addrs, co_await tunnel::resolve_url_socket_addrs(remote_url));
  if (addrs.empty()) co_return velmora::err(from_text("no address for " + remote_url.to_string()));
  tunnel::UdpEndpoint target(addrs.front().address(), addrs.front().port());
  auto tunnel = co_await connector.connect_with_socket(std::move(socket), target);
  if (!tunnel) co_return velmora::err(CommonError(CommonError::TunnelError{std::move(tunnel).error()}));
  auto ids = co_await ctx.peer_link->add_client_tunnel_with_hint(std::move(*tunnel), dst_peer_id);
  co_return ids;
}

// A fresh socket on the wildcard address of the family.
CommonResult<tunnel::UdpSocketPtr> bind_local_socket(const asio::any_io_executor& executor, bool v6,
                                                     const tunnel::Url& remote_url) {
  auto socket = std::make_shared<tunnel::UdpSocket>(executor);
  boost::system::error_code ec;
  const auto family = v6 ? asio::ip::udp::v6() : asio::ip::udp::v4();
  socket->open(family, ec);
  if (!ec) socket->bind(tunnel::UdpEndpoint(family, 0), ec);
  if (ec) return velmora::err(with_context(ec.message(), "failed to bind local socket for " + remote_url.to_string()));
  return socket;
}

}  // namespace

bool is_public_ipv4(const asio::ip::address_v4& address) {
  const auto b = address.to_bytes();
  if (b[0] == 10 || b[0] == 127) return false;
  if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return false;
  if ((b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254)) return false;
  if (address.is_unspecified() || address == asio::ip::address_v4::broadcast()) return false;
  return true;
}

asio::awaitable<CommonResult<tunnel::UdpEndpoint>> map_udp_socket(tunnel::UdpSocketPtr socket,
                                                                   std::vector<std::string> servers,
                                                                   velmora::async::Clock& clock) {
  for (const auto& text : servers) {
    auto url = tunnel::Url::parse("udp://" + text);
    if (!url) continue;
    auto resolved = co_await tunnel::resolve_url_socket_addrs(*url);
    if (!resolved) continue;
    for (const auto& addr : *resolved) {
      if (!addr.address().is_v4()) continue;
      tunnel::UdpEndpoint server(addr.address(), addr.port());
      auto mapped = co_await ask_stun_server(*socket, server, clock);
      if (mapped) co_return *mapped;
      velmora::log::event(Level::Warn, kTarget, "stun bind request failed",
                          {{"server", server.address().to_string() + ":" + std::to_string(server.port())}});
    }
  }
  co_return velmora::err(CommonError(CommonError::NotFound{}));
}

asio::awaitable<CommonResult<void>> request_udp_hole_punch_packet(const DirectAttemptContext& ctx,
                                                                  const tunnel::UdpEndpoint& connector_addr,
                                                                  const tunnel::Url& remote_url,
                                                                  std::uint32_t dst_peer_id) {
  auto kind = tunnel::parse_url_scheme(remote_url);
  if (!kind || *kind != tunnel::SchemeKind::Udp) {
    co_return velmora::err(from_text("udp hole punch packet only applies to udp listener: " + remote_url.to_string()));
  }
  auto port = tunnel::url_port_or_default(remote_url);
  if (!port) co_return velmora::err(from_text("failed to parse port from remote url: " + remote_url.to_string()));
  auto stub = ctx.punch_rpc ? ctx.punch_rpc(dst_peer_id) : nullptr;
  if (!stub) co_return velmora::err(from_text("no peer rpc for peer " + std::to_string(dst_peer_id)));
  ::peer_rpc::SendUdpHolePunchPacketRequest request;
  *request.mutable_connector_addr() =
      proto::socket_addr_message(velmora::net::SocketAddr{to_net(connector_addr.address()), connector_addr.port(), 0});
  request.set_listener_port(*port);
  proto::BaseController controller;
  auto sent = co_await stub->send_udp_hole_punch_packet(controller, std::move(request));
  if (!sent) {
    co_return velmora::err(with_context(sent.error().message(),
                                        fmt::format("do rpc, send udp hole punch packet to peer {} at {}", dst_peer_id,
                                                    remote_url.to_string())));
  }
  co_return CommonResult<void>{};
}

asio::awaitable<PunchedConn> punch_public_ipv4_listener(DirectAttemptContext ctx, tunnel::Url remote_url,
                                                        std::uint32_t dst_peer_id) {
  auto executor = co_await asio::this_coro::executor;
  VELMORA_CO_TRY(auto socket, bind_local_socket(executor, false, remote_url));
  auto collector = ctx.global_ctx->get_stun_info_collector();
  std::vector<std::string> servers = collector ? collector->stun_servers() : std::vector<std::string>{};
  auto mapped = co_await map_udp_socket(socket, std::move(servers), ctx.global_ctx->clock());
  if (!mapped) {
    co_return velmora::err(with_context(common_text(mapped.error()),
                                        "failed to get udp port mapping for " + remote_url.to_string()));
  }
  auto requested = co_await request_udp_hole_punch_packet(ctx, *mapped, remote_url, dst_peer_id);
  (void)requested;  // the connect is tried whether or not the peer punched
  auto conn = co_await connect_over_socket(ctx, std::move(socket), remote_url, dst_peer_id);
  co_return conn;
}

asio::awaitable<PunchedConn> connect_udp_ipv6_with_punch(DirectAttemptContext ctx, tunnel::Url remote_url,
                                                         std::uint32_t dst_peer_id) {
  auto executor = co_await asio::this_coro::executor;
  VELMORA_CO_TRY(auto socket, bind_local_socket(executor, true, remote_url));
  std::optional<asio::ip::address_v6> public_v6;
  if (auto collector = ctx.global_ctx->get_stun_info_collector()) {
    const auto info = collector->get_stun_info();
    for (const auto& text : info.public_ip()) {
      boost::system::error_code ec;
      auto ip = asio::ip::make_address_v6(text, ec);
      if (ec || is_managed_ipv6(*ctx.global_ctx, ip)) continue;
      public_v6 = ip;
      break;
    }
  }
  if (!public_v6) {
    velmora::log::event(Level::Debug, kTarget,
                        "skip remote IPv6 hole-punch packet; no non-Tarnwick public IPv6 in STUN info",
                        {{"remote_url", remote_url.to_string()}});
  } else {
    boost::system::error_code ec;
    auto local = socket->local_endpoint(ec);
    if (ec) co_return velmora::err(CommonError(CommonError::IOError{ec}));
    auto requested = co_await request_udp_hole_punch_packet(ctx, tunnel::UdpEndpoint(*public_v6, local.port()),
                                                            remote_url, dst_peer_id);
    (void)requested;
  }
  auto conn = co_await connect_over_socket(ctx, std::move(socket), remote_url, dst_peer_id);
  co_return conn;
}

}  // namespace tarnwick::connector
