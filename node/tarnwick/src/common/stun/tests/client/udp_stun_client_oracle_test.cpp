// The UDP binding client against a server of Debian's Python that lays out its datagrams by hand (struct): answers
// forged from another port and another address, junk, broken headers, an error answer and another request's answer
// all come before the true answer, and change nothing but the client's counts of what it passed over.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tarnwick/stun_client/udp_stun_client.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::stun_client {
namespace {
namespace asio = boost::asio;

TEST(UdpStunClientOracle, ForgeriesAndJunkBeforeTheAnswerChangeNothing) {
  velmora::testing::TempDir dir;
  const auto port_file = (dir / "port").string();
  velmora::testing::BackgroundProcess server(
      {velmora::testing::debian_python(),
       (velmora::testing::component_dir() / "tests/oracles/udp_stun_forger.py").string(), port_file},
      {}, "/dev/null", (dir / "server.err").string());
  std::uint16_t port = 0;
  // The server's start is the one wait on another process: bounded, on the file it writes whole.
  for (int i = 0; i < 600 && port == 0; ++i) {
    std::ifstream in(port_file);
    if (!(in >> port)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(port, 0) << "the Python STUN server did not start (is /usr/bin/python3 installed?)";

  asio::io_context io;
  auto socket = std::make_shared<asio::ip::udp::socket>(
      io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  StunSocketHub hub(socket, velmora::async::real_clock());
  auto client = hub.new_client(SocketAddr(asio::ip::make_address("127.0.0.1"), port));
  auto got = velmora::testing::run_coro(io, client.bind_request(false, false),
                                        {.after_done = velmora::testing::AfterDone::Stop});
  ASSERT_TRUE(got) << got.error().debug();
  ASSERT_TRUE(got->mapped_socket_addr);
  EXPECT_EQ(*got->mapped_socket_addr, socket->local_endpoint());  // the true answer's, not a forged one
  EXPECT_EQ(to_string(got->recv_from_addr), "127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(got->real_ip_changed || got->real_port_changed);
  EXPECT_EQ(client.ignored().wrong_source.load(), 2u);  // the two forgeries
  EXPECT_EQ(client.ignored().undecodable.load(), 2u);   // the wrong cookie and the short body (19 bytes: no header)
  EXPECT_EQ(client.ignored().lagged.load(), 0u);
}

}  // namespace
}  // namespace tarnwick::stun_client
