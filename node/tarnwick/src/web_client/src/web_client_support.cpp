#include "tarnwick/web_client/web_client_support.hpp"

#include "tarnwick/connector/connector_factory.hpp"
#include "tarnwick/tunnel/tunnel_error.hpp"

namespace tarnwick::web_client {
namespace {

velmora::net::SocketAddr loopback_with(std::uint16_t port) {
  return velmora::net::SocketAddr{velmora::net::Ipv4Addr{{127, 0, 0, 1}}, port == 0 ? kPlaceholderMappedPort : port, 0};
}

}  // namespace

boost::asio::awaitable<velmora::Result<tunnel::TunnelPtr, common::TunnelError>> WebClientConnectorFactory::connect()
    const {
  auto made = co_await connector::create_connector_by_url(url_, global_ctx_, tunnel::IpVersion::Both);
  if (!made) {
    if (const auto* tunnel_error = made.error().get<common::CommonError::TunnelError>()) {
      co_return velmora::err(tunnel_error->error);
    }
    co_return velmora::err(tunnel::dynamic_error(common::Error::from_source(std::move(made).error())));
  }
  connector::ConnectorPtr connector = std::move(made).value();
  auto connected = co_await connector->connect();
  co_return connected;
}

::common::StunInfo PlaceholderStunInfoCollector::get_stun_info() const {
  ::common::StunInfo info;
  info.set_udp_nat_type(udp_nat_type_);
  info.set_tcp_nat_type(::common::NatType::Unknown);
  info.set_last_update_time(0);
  info.add_public_ip("127.0.0.1");
  info.add_public_ip("::1");
  info.set_min_port(100);
  info.set_max_port(200);
  return info;
}

boost::asio::awaitable<velmora::Result<velmora::net::SocketAddr, common::CommonError>>
PlaceholderStunInfoCollector::map_udp_port(std::uint16_t port) const {
  co_return loopback_with(port);
}

boost::asio::awaitable<velmora::Result<velmora::net::SocketAddr, common::CommonError>>
PlaceholderStunInfoCollector::map_udp_socket(std::shared_ptr<boost::asio::ip::udp::socket> socket) const {
  boost::system::error_code ec;
  const auto local = socket->local_endpoint(ec);
  if (ec) co_return velmora::err(common::CommonError(common::CommonError::IOError{ec}));
  co_return loopback_with(local.port());
}

boost::asio::awaitable<velmora::Result<velmora::net::SocketAddr, common::CommonError>>
PlaceholderStunInfoCollector::map_tcp_port(std::uint16_t port) const {
  co_return loopback_with(port);
}

}  // namespace tarnwick::web_client
