// The collector against Debian's coturn (STUN only) in a network namespace of the test, on its loopback: coturn
// listens on 127.0.0.1 and 127.0.0.2 (ports 3478 and 3479, so it honours CHANGE-REQUEST) and on ::1. Without a NAT
// the node's UDP NAT reads as NoPAT (the answers from coturn's other address and port carry the socket's own port),
// TCP as OpenInternet, and ::1 is the public IPv6 address (a global address on the loopback, in a second lab, is the
// public IPv6 when coturn listens there).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tarnwick/stun_client/stun_info_collector.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::stun_client {
namespace {
namespace asio = boost::asio;
using ::common::NatType;
using velmora::testing::NetNs;

constexpr auto kUnderLoad = std::chrono::seconds(60);

std::vector<std::string> coturn_argv(const velmora::testing::TempDir& dir) {
  return {"turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls", "-L", "127.0.0.1", "-L",
          "127.0.0.2", "-L", "::1", "--listening-port", "3478", "--alt-listening-port", "3479", "--relay-threads",
          "1", "--no-stdout-log", "--log-file=" + (dir / "turn.log").string(), "--simple-log",
          "--pidfile=" + (dir / "turn.pid").string()};
}

TEST(StunCollectorCoturn, LearnsTypesAndAddressesOnLoopback) {
  velmora::testing::NetLab lab;
  auto& ns = lab.add_namespace("scc");
  velmora::testing::TempDir dir;
  velmora::testing::BackgroundProcess coturn(ns.wrap(coturn_argv(dir)));
  ns.wait_listening(3478, NetNs::Transport::Udp, "coturn (turnserver)");
  ns.wait_listening(3479, NetNs::Transport::Udp, "coturn's other port");
  ns.wait_listening(3478, NetNs::Transport::Tcp, "coturn over TCP");

  ns.in([&] {
    asio::io_context io;
    auto collector = std::make_shared<StunInfoCollector>(std::vector<std::string>{"127.0.0.1:3478"},
                                                         std::vector<std::string>{"127.0.0.1:3478"},
                                                         std::vector<std::string>{"[::1]:3478"}, io.get_executor());
    EXPECT_FALSE(collector->started());
    ::common::StunInfo info;
    velmora::testing::run_coro(io, [&]() -> asio::awaitable<void> {
      for (;;) {
        info = collector->get_stun_info();
        const bool v6 = std::find(info.public_ip().begin(), info.public_ip().end(), "::1") != info.public_ip().end();
        if (info.udp_nat_type() != NatType::Unknown && info.tcp_nat_type() != NatType::Unknown && v6) co_return;
        co_await velmora::async::real_clock().sleep_for(std::chrono::milliseconds(20));
      }
    }(), {.limit = kUnderLoad, .after_done = velmora::testing::AfterDone::Stop});
    EXPECT_TRUE(collector->started());
    EXPECT_EQ(info.udp_nat_type(), NatType::NoPAT);
    EXPECT_EQ(info.tcp_nat_type(), NatType::OpenInternet);
    EXPECT_EQ(std::vector<std::string>(info.public_ip().begin(), info.public_ip().end()),
              (std::vector<std::string>{"127.0.0.1", "::1"}));
    EXPECT_GT(info.last_update_time(), 0);

    // What each of the three UDP requests got back: coturn answers from the address and port the flags ask for,
    // names its other address, and maps the socket to its own port.
    const auto udp = collector->udp_nat_test_result();
    ASSERT_TRUE(udp);
    ASSERT_EQ(udp->stun_resps.size(), 3u) << debug_string(*udp);
    for (const auto& r : udp->stun_resps) {
      EXPECT_EQ(r.real_ip_changed, r.change_ip) << debug_string(r);
      EXPECT_EQ(r.real_port_changed, r.change_port) << debug_string(r);
      ASSERT_TRUE(r.mapped_socket_addr);
      EXPECT_EQ(r.mapped_socket_addr->port(), udp->source_addr.port());
      ASSERT_TRUE(r.changed_socket_addr) << debug_string(r);
      EXPECT_EQ(r.changed_socket_addr->address().to_string(), "127.0.0.2");
    }
    EXPECT_EQ(info.min_port(), udp->source_addr.port());
    EXPECT_EQ(info.max_port(), udp->source_addr.port());

    // The queries: a UDP port, and a TCP port (the answer's port is the local one: no NAT).
    auto mapped = velmora::testing::run_coro(io, collector->get_udp_port_mapping(0),
                                             {.limit = kUnderLoad, .after_done = velmora::testing::AfterDone::Stop});
    ASSERT_TRUE(mapped) << mapped.error().debug();
    EXPECT_EQ(mapped->address().to_string(), "127.0.0.1");
    asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::any(), 0});
    const auto tcp_port = probe.local_endpoint().port();
    probe.close();
    auto tcp_mapped = velmora::testing::run_coro(io, collector->get_tcp_port_mapping(tcp_port),
                                                 {.limit = kUnderLoad, .after_done = velmora::testing::AfterDone::Stop});
    ASSERT_TRUE(tcp_mapped) << tcp_mapped.error().debug();
    EXPECT_EQ(tcp_mapped->port(), tcp_port);
    collector.reset();  // stops the loops before the context goes
  });
}

// The IPv6 loop against a global address: coturn also listens on 2001:db8::1 (on the namespace's loopback), the
// only IPv6 server; the socket's source towards it is that address, so it is the public IPv6 the node reports.
TEST(StunCollectorCoturn, PublicIpv6FromAGlobalAddress) {
  velmora::testing::NetLab lab;
  auto& ns = lab.add_namespace("scg");
  ns.command({"ip", "-6", "addr", "add", "2001:db8::1/128", "dev", "lo", "nodad"});
  velmora::testing::TempDir dir;
  auto argv = coturn_argv(dir);
  argv.insert(argv.begin() + 1, {"-L", "2001:db8::1"});
  velmora::testing::BackgroundProcess coturn(ns.wrap(argv));
  ns.wait_listening(3478, NetNs::Transport::Udp, "coturn (turnserver)");
  ns.wait_listening(3479, NetNs::Transport::Udp, "coturn's other port");

  ns.in([&] {
    asio::io_context io;
    auto collector = std::make_shared<StunInfoCollector>(std::vector<std::string>{"127.0.0.1:3478"},
                                                         std::vector<std::string>{},
                                                         std::vector<std::string>{"[2001:db8::1]:3478"},
                                                         io.get_executor());
    ::common::StunInfo info;
    velmora::testing::run_coro(io, [&]() -> asio::awaitable<void> {
      for (;;) {
        info = collector->get_stun_info();
        if (info.udp_nat_type() != NatType::Unknown && info.public_ip_size() == 2) co_return;
        co_await velmora::async::real_clock().sleep_for(std::chrono::milliseconds(20));
      }
    }(), {.limit = kUnderLoad, .after_done = velmora::testing::AfterDone::Stop});
    EXPECT_EQ(std::vector<std::string>(info.public_ip().begin(), info.public_ip().end()),
              (std::vector<std::string>{"127.0.0.1", "2001:db8::1"}));
    collector.reset();  // stops the loops before the context goes
  });
}

}  // namespace
}  // namespace tarnwick::stun_client
