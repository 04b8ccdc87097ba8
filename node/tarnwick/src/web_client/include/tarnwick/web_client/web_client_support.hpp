#pragma once
// What the configuration-server client gets from the node's start: a connector factory that dials the server
// afresh on every attempt, and a STUN collector for the client's own context that never sends a query and always
// reports the same picture.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <string>
#include <vector>

#include "tarnwick/common/error_enums.hpp"
#include "tarnwick/global_ctx/collectors.hpp"
#include "tarnwick/global_ctx/global_ctx.hpp"
#include "tarnwick/tunnel/tunnel.hpp"
#include "velmora/base/result.hpp"
#include "velmora/net/socket_addr.hpp"

namespace tarnwick::web_client {

class WebClientConnectorFactory {
 public:
  WebClientConnectorFactory(std::string url, std::shared_ptr<global_ctx::GlobalCtx> global_ctx)
      : url_(std::move(url)), global_ctx_(std::move(global_ctx)) {}
  // A connector for the URL (both IP versions), then its connection. A tunnel error of the connector's
  // construction passes unchanged; any other becomes a dynamic tunnel error.
  boost::asio::awaitable<velmora::Result<tunnel::TunnelPtr, common::TunnelError>> connect() const;
  const std::string& url() const { return url_; }

 private:
  std::string url_;
  std::shared_ptr<global_ctx::GlobalCtx> global_ctx_;
};

inline constexpr std::uint16_t kPlaceholderMappedPort = 40144;

class PlaceholderStunInfoCollector final : public global_ctx::StunInfoCollectorTrait {
 public:
  explicit PlaceholderStunInfoCollector(::common::NatType udp_nat_type = ::common::NatType::Unknown)
      : udp_nat_type_(udp_nat_type) {}

  // UDP NAT type as given, TCP unknown, time 0, public addresses 127.0.0.1 and ::1, ports 100 to 200.
  ::common::StunInfo get_stun_info() const override;
  // There are no servers to ask: the lists stay empty.
  void set_stun_servers(std::vector<std::string>) override {}
  void set_stun_servers_v6(std::vector<std::string>) override {}
  std::vector<std::string> stun_servers() const override { return {}; }
  std::vector<std::string> stun_servers_v6() const override { return {}; }

  bool request_udp_nat_refresh() const { return false; }
  // 127.0.0.1 with the port, or with 40144 for port 0.
  boost::asio::awaitable<velmora::Result<velmora::net::SocketAddr, common::CommonError>> map_udp_port(std::uint16_t port) const;
  // As map_udp_port for the socket's local port; an unreadable local address is an I/O error.
  boost::asio::awaitable<velmora::Result<velmora::net::SocketAddr, common::CommonError>> map_udp_socket(
      std::shared_ptr<boost::asio::ip::udp::socket> socket) const;
  boost::asio::awaitable<velmora::Result<velmora::net::SocketAddr, common::CommonError>> map_tcp_port(std::uint16_t port) const;

 private:
  ::common::NatType udp_nat_type_;
};

}  // namespace tarnwick::web_client
