// The TCP binding client against a server of Debian's Python whose answers are laid out by hand (struct): the
// stream framing's limits, the checks of the answer, and the time-out of a server that never answers.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tarnwick/stun_client/tcp_stun_client.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::stun_client {
namespace {
namespace asio = boost::asio;

TEST(TcpStunHeader, FramingLimits) {
  struct Case {
    std::uint8_t first;
    std::uint16_t length;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {0x01, 0, std::nullopt},
      {0x01, 4076, std::nullopt},
      {0x3F, 8, std::nullopt},
      {0x01, 4074, "invalid stun message length"},
      {0x01, 4080, "stun message too large"},
      {0x01, 0xFFFC, "stun message too large"},
      {0x40, 4074, "invalid stun message type"},  // the type is checked before the length
      {0x80, 0, "invalid stun message type"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> header(20, 0);
    header[0] = c.first;
    header[2] = static_cast<std::uint8_t>(c.length >> 8);
    header[3] = static_cast<std::uint8_t>(c.length);
    auto got = check_tcp_stun_header(header);
    if (!c.error) {
      ASSERT_TRUE(got) << c.length;
      EXPECT_EQ(got.value(), c.length);
    } else {
      ASSERT_FALSE(got) << c.length;
      const auto* decode = got.error().get<common::CommonError::MessageDecodeError>();
      ASSERT_NE(decode, nullptr);
      EXPECT_EQ(decode->text, *c.error);
    }
  }
}

struct Outcome {
  std::string name;
  std::optional<std::string> error;              // MessageDecodeError text, "Timeout", or none for success
  std::optional<std::uint16_t> mapped_port;      // on success
};

TEST(TcpStunClientOracle, AnswersOfAPythonServer) {
  const std::vector<Outcome> cases = {
      {"len0", std::nullopt, std::nullopt},
      {"mapped", std::nullopt, 2020},  // XOR-MAPPED came first
      {"len4076", std::nullopt, 4076},
      {"len4074", "invalid stun message length", std::nullopt},
      {"len4080", "stun message too large", std::nullopt},
      {"type40", "invalid stun message type", std::nullopt},
      {"error", "unexpected stun response", std::nullopt},
      {"otherid", "unexpected stun response", std::nullopt},
      {"otherhead", std::nullopt, 8},
      {"silent", "Timeout", std::nullopt},
      {"split", std::nullopt, 3030},      // the body read by a second wait
      {"trailing", std::nullopt, 3131},   // bytes after the message are not part of it
      {"headeronly", "Timeout", std::nullopt},  // the body's wait has its own limit
  };
  velmora::testing::TempDir dir;
  const auto port_file = (dir / "port").string();
  std::vector<std::string> argv = {velmora::testing::debian_python(),
                                   (velmora::testing::component_dir() / "tests/oracles/tcp_stun_server.py").string(),
                                   port_file};
  for (const auto& c : cases) argv.push_back(c.name);
  velmora::testing::BackgroundProcess server(argv, {}, "/dev/null", (dir / "server.err").string());
  std::uint16_t port = 0;
  // The server's start is the one wait on another process: bounded, on the file it writes whole.
  for (int i = 0; i < 600 && port == 0; ++i) {
    std::ifstream in(port_file);
    if (!(in >> port)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(port, 0) << "the Python STUN server did not start (is /usr/bin/python3 installed?)";

  asio::io_context io;
  for (const auto& c : cases) {
    TcpStunClient client{SocketAddr(asio::ip::make_address("127.0.0.1"), port)};
    client.io_timeout = std::chrono::seconds(1);
    auto got = velmora::testing::run_coro(io, client.bind_request(io.get_executor(), velmora::async::real_clock()));
    if (!c.error) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().debug();
      EXPECT_EQ(got->recv_from_addr, got->stun_server_addr) << c.name;
      EXPECT_FALSE(got->change_ip || got->change_port || got->real_ip_changed || got->real_port_changed);
      EXPECT_FALSE(got->changed_socket_addr);
      if (c.mapped_port) {
        ASSERT_TRUE(got->mapped_socket_addr) << c.name;
        EXPECT_EQ(got->mapped_socket_addr->port(), *c.mapped_port) << c.name;
      } else {
        EXPECT_FALSE(got->mapped_socket_addr) << c.name;
      }
    } else if (*c.error == "Timeout") {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().get<common::CommonError::Timeout>(), nullptr) << got.error().debug();
    } else {
      ASSERT_FALSE(got) << c.name;
      const auto* decode = got.error().get<common::CommonError::MessageDecodeError>();
      ASSERT_NE(decode, nullptr) << c.name << ": " << got.error().debug();
      EXPECT_EQ(decode->text, *c.error) << c.name;
    }
  }
}

// A listener whose queue is full drops new connection requests unanswered (the kernel's own rule for a backlog of 0
// with one connection queued): the connect's limit ends the request.
TEST(TcpStunClientOracle, UnansweredConnectTimesOut) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io);
  listener.open(asio::ip::tcp::v4());
  listener.bind({asio::ip::make_address("127.0.0.1"), 0});
  listener.listen(0);
  asio::ip::tcp::socket filler(io);
  filler.connect(listener.local_endpoint());
  TcpStunClient client{SocketAddr(asio::ip::make_address("127.0.0.1"), listener.local_endpoint().port())};
  client.conn_timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto got = velmora::testing::run_coro(io, client.bind_request(io.get_executor(), velmora::async::real_clock()));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().get<common::CommonError::Timeout>(), nullptr) << got.error().debug();
  EXPECT_GE(std::chrono::steady_clock::now() - start, client.conn_timeout);
}

TEST(TcpStunClientOracle, RefusedConnectionIsAnIoError) {
  // A port of the kernel's choice that nobody listens on: bound, then closed.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  TcpStunClient client{SocketAddr(asio::ip::make_address("127.0.0.1"), port)};
  auto got = velmora::testing::run_coro(io, client.bind_request(io.get_executor(), velmora::async::real_clock()));
  ASSERT_FALSE(got);
  const auto* io_error = got.error().get<common::CommonError::IOError>();
  ASSERT_NE(io_error, nullptr) << got.error().debug();
  EXPECT_EQ(io_error->error, std::errc::connection_refused);
}

}  // namespace
}  // namespace tarnwick::stun_client
