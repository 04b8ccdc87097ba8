#include "tarnwick/web_client/web_client_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/connector/connector_factory.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::web_client {
namespace {

namespace asio = boost::asio;
using velmora::testing::run_coro;

TEST(PlaceholderStun, FixedPictureAndMappedPorts) {
  PlaceholderStunInfoCollector collector;
  const auto info = collector.get_stun_info();
  EXPECT_EQ(info.udp_nat_type(), ::common::NatType::Unknown);
  EXPECT_EQ(info.tcp_nat_type(), ::common::NatType::Unknown);
  EXPECT_EQ(info.last_update_time(), 0);
  ASSERT_EQ(info.public_ip_size(), 2);
  EXPECT_EQ(info.public_ip(0), "127.0.0.1");
  EXPECT_EQ(info.public_ip(1), "::1");
  EXPECT_EQ(info.min_port(), 100u);
  EXPECT_EQ(info.max_port(), 200u);
  EXPECT_EQ(collector.get_stun_info().SerializeAsString(), info.SerializeAsString());
  EXPECT_FALSE(collector.request_udp_nat_refresh());
  collector.set_stun_servers({"stun.example:3478"});
  EXPECT_TRUE(collector.stun_servers().empty());

  asio::io_context io;
  for (const auto& [port, expected] : {std::pair<std::uint16_t, std::string>{0, "127.0.0.1:40144"},
                                       {5000, "127.0.0.1:5000"}}) {
    auto udp = run_coro(io, collector.map_udp_port(port));
    auto tcp = run_coro(io, collector.map_tcp_port(port));
    ASSERT_TRUE(udp && tcp);
    EXPECT_EQ(velmora::net::to_string(*udp), expected);
    EXPECT_EQ(velmora::net::to_string(*tcp), expected);
  }

  auto socket = std::make_shared<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto bound = socket->local_endpoint().port();
  auto mapped = run_coro(io, collector.map_udp_socket(socket));
  ASSERT_TRUE(mapped);
  EXPECT_EQ(velmora::net::to_string(*mapped), "127.0.0.1:" + std::to_string(bound));
  socket->close();
  auto closed = run_coro(io, collector.map_udp_socket(socket));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().get<common::CommonError::IOError>() != nullptr) << closed.error().message();
}

TEST(WebClientConnector, DialsEveryAttemptAndPassesErrorsOn) {
  asio::io_context io;
  auto ctx = global_ctx::GlobalCtx::create(config::TomlConfigLoader::new_from_str("").value());
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string url = "tcp://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  WebClientConnectorFactory factory(url, ctx);
  const WebClientConnectorFactory copy = factory;
  const WebClientConnectorFactory* factories[] = {&factory, &copy};
  for (const WebClientConnectorFactory* f : factories) {
    auto tunnel = run_coro(io, f->connect());
    ASSERT_TRUE(tunnel) << tunnel.error().message();
  }

  // An unsupported scheme: the connector factory's own error, unchanged.
  const std::string bad = "quux://127.0.0.1:1";
  auto direct = run_coro(io, connector::create_connector_by_url(bad, ctx, tunnel::IpVersion::Both));
  ASSERT_FALSE(direct);
  auto refused = run_coro(io, WebClientConnectorFactory(bad, ctx).connect());
  ASSERT_FALSE(refused);
  const auto* inner = direct.error().get<common::CommonError::TunnelError>();
  EXPECT_EQ(refused.error().message(), inner ? inner->error.message() : "anyhow error: " + direct.error().message());
}

}  // namespace
}  // namespace tarnwick::web_client
