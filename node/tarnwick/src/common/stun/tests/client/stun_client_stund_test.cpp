// The UDP client against Debian's stund (stun-server, the classic protocol: MAPPED-ADDRESS first, SOURCE- and
// CHANGED-ADDRESS, the transaction id echoed whole, cookie included) in a namespace of the test: the three kinds of
// request on one hub, each answered from the address and port its flags ask for.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tarnwick/stun_client/udp_stun_client.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::stun_client {
namespace {
namespace asio = boost::asio;
using velmora::testing::NetNs;

TEST(StunClientStund, ChangeRequestsOfTheClassicServer) {
  velmora::testing::NetLab lab;
  auto& ns = lab.add_namespace("scd");
  velmora::testing::BackgroundProcess stund(
      ns.wrap({"stund", "-h", "127.0.0.1", "-a", "127.0.0.2", "-p", "3478", "-o", "3479"}));
  ns.wait_listening(3478, NetNs::Transport::Udp, "stund (stun-server)");
  ns.wait_listening(3479, NetNs::Transport::Udp, "stund's other port");

  ns.in([&] {
    asio::io_context io;
    auto socket = std::make_shared<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    const SocketAddr server(asio::ip::make_address("127.0.0.1"), 3478);
    StunSocketHub hub(socket, velmora::async::real_clock());
    struct Case {
      bool change_ip, change_port;
      std::string from;
    };
    for (const auto& c : std::vector<Case>{{false, false, "127.0.0.1:3478"},
                                           {false, true, "127.0.0.1:3479"},
                                           {true, true, "127.0.0.2:3479"}}) {
      auto client = hub.new_client(server);
      auto got = velmora::testing::run_coro(io, client.bind_request(c.change_ip, c.change_port),
                                            {.limit = std::chrono::seconds(60),
                                             .after_done = velmora::testing::AfterDone::Stop});
      ASSERT_TRUE(got) << got.error().debug();
      EXPECT_EQ(to_string(got->recv_from_addr), c.from);
      EXPECT_EQ(got->real_ip_changed, c.change_ip);
      EXPECT_EQ(got->real_port_changed, c.change_port);
      ASSERT_TRUE(got->mapped_socket_addr);
      EXPECT_EQ(got->mapped_socket_addr->address().to_string(), "127.0.0.1");
      EXPECT_EQ(got->mapped_socket_addr->port(), socket->local_endpoint().port());
      ASSERT_TRUE(got->changed_socket_addr);
      EXPECT_EQ(to_string(*got->changed_socket_addr), "127.0.0.2:3479");
    }
  });
}

}  // namespace
}  // namespace tarnwick::stun_client
