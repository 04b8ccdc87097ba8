// The port mapping against Debian's miniupnpd (nftables backend) on a NatLab router, serving IGD:2 and NAT-PMP on
// its LAN: the mapping made, announced and reachable from the internet, renewed on the clock, re-created after the
// gateway lost it, and deleted when the lease goes.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "tarnwick/common/error_constructors.hpp"
#include "tarnwick/upnp/port_mapping.hpp"
#include "miniupnpd_lab.hpp"
#include "upnp_test_support.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/nat_lab.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::upnp {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using testing::MiniupnpdLab;
using testing::url;
using velmora::log::Level;
using namespace std::chrono_literals;

using Resolved = Outcome<std::pair<udp::endpoint, std::optional<UdpPortMappingLease>>>;

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool run_until(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    io.restart();
    io.run_for(20ms);
  }
  return true;
}

// Runs resolve_udp_public_addr for a listener socket on all addresses; the coroutine is driven with `drive`
// called between turns of the io_context.
Resolved resolve(asio::io_context& io, std::shared_ptr<global_ctx::GlobalCtx> ctx, std::shared_ptr<udp::socket> socket,
                 const std::function<void()>& drive = [] {}) {
  const auto listener = url("udp://0.0.0.0:" + std::to_string(socket->local_endpoint().port()));
  std::optional<Resolved> resolved;
  auto resolving = resolve_udp_public_addr(ctx, listener, socket);
  auto body = [&]() -> asio::awaitable<void> { resolved.emplace(co_await std::move(resolving)); };
  asio::co_spawn(io, body(), asio::detached);
  const bool done = run_until(io, [&] {
    drive();
    return resolved.has_value();
  }, 20s);
  if (!done) return velmora::err(common::error_from_static_text("resolve did not end within 20 s"));
  return std::move(*resolved);
}

TEST(PortMappingMiniupnpd, IgdMappingIsReachableRenewedAndRemoved) {
  MiniupnpdLab lab(true);
  velmora::log::ScopedLogCapture capture;
  const udp::endpoint stun(asio::ip::make_address_v4(lab.host().public_address), 3478);
  lab.host().ns.in([&] {
    asio::io_context io;
    velmora::async::ManualClock clock;
    auto ctx = testing::make_ctx(std::make_shared<testing::FixedStunCollector>(stun), clock);
    auto events = ctx->subscribe();
    auto socket = std::make_shared<udp::socket>(io, udp::endpoint(udp::v4(), 0));
    auto resolved = resolve(io, ctx, socket);
    ASSERT_TRUE(resolved) << resolved.error().debug_text() << "\n" << lab.daemon_log();
    ASSERT_TRUE(resolved->second) << capture.sink().records().size();
    EXPECT_EQ(resolved->second->backend(), "igd");
    const auto external = resolved->second->gateway_external_port();
    EXPECT_NE(external, 0);
    const auto event = events.try_recv();
    ASSERT_TRUE(event);
    EXPECT_TRUE(std::holds_alternative<global_ctx::event::ListenerPortMappingEstablished>(*event));
    EXPECT_EQ(capture.count(Level::Info, "udp port mapping established"), 1u);
    EXPECT_EQ(capture.count(Level::Info, "udp public addr resolved after port mapping"), 1u);
    ASSERT_TRUE(lab.has_dnat(external)) << lab.rules();
    // A datagram from the internet to the router's WAN address and the external port reaches the listener.
    const auto wan = lab.host().public_address;
    lab.outside().ns.command({"/usr/bin/python3", "-c",
                              "import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'knock', ('" +
                                  wan + "', " + std::to_string(external) + "))"});
    timeval limit{5, 0};
    ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[16];
    const auto got = ::recv(socket->native_handle(), buffer, sizeof buffer, 0);
    ASSERT_EQ(got, 5) << "nothing reached the listener through the mapping";
    EXPECT_EQ(std::string(buffer, 5), "knock");

    // The gateway loses the mapping (as after its restart: its rules flushed behind its back); the renewal due
    // after 240 s on the clock makes it again.
    lab.host().router->command({"nft", "flush", "chain", "inet", "miniupnpd", "prerouting_miniupnpd"});
    lab.host().router->command({"nft", "flush", "chain", "inet", "miniupnpd", "miniupnpd"});
    ASSERT_TRUE(wait_for([&] { return !lab.has_dnat(external); }, 5s)) << lab.rules();
    clock.advance(239s);
    run_until(io, [] { return false; }, 200ms);
    EXPECT_FALSE(lab.has_dnat(external));
    clock.advance(1s);
    ASSERT_TRUE(run_until(io, [&] { return lab.has_dnat(external); }, 5s)) << lab.rules();
    EXPECT_EQ(capture.count("failed to renew udp port mapping"), 0u);

    // Another client deletes it over UPnP; the next renewal makes it again.
    ASSERT_TRUE(run_until(
        io, [&] { return clock.next_deadline() && *clock.next_deadline() >= clock.now() + kRenewalInterval; }, 5s));
    const auto deleted = lab.host().ns.run({"/usr/bin/upnpc", "-d", std::to_string(external), "UDP"});
    ASSERT_EQ(deleted.exit_code, 0) << deleted.out;
    ASSERT_TRUE(wait_for([&] { return !lab.has_dnat(external); }, 5s)) << lab.rules();
    clock.advance(240s);
    ASSERT_TRUE(run_until(io, [&] { return lab.has_dnat(external); }, 5s)) << lab.rules();
    EXPECT_EQ(capture.count("failed to renew udp port mapping"), 0u);

    // As the library's own client lists it: our description and the 300 s lease just renewed. (Listed only now:
    // a listing refreshes the daemon's view of its rules, after which it would take the flushed rules above for
    // still there.)
    const auto listed = lab.host().ns.run({"/usr/bin/upnpc", "-l"});
    const auto port_text = std::to_string(socket->local_endpoint().port());
    const auto entry = "UDP " + std::to_string(external) + "->" + lab.host().address + ":" + port_text +
                       " 'Tarnwick udp hole punch' '' ";
    const auto at = listed.out.find(entry);
    ASSERT_NE(at, std::string::npos) << listed.out;
    const int lease_left = std::atoi(listed.out.c_str() + at + entry.size());  // seconds left of the 300 asked
    EXPECT_GT(lease_left, 240) << listed.out;
    EXPECT_LE(lease_left, 300) << listed.out;

    // Releasing the lease removes the rule.
    resolved->second->release();
    ASSERT_TRUE(run_until(io, [&] { return !lab.has_dnat(external); }, 5s)) << lab.rules();
    EXPECT_EQ(capture.count("failed to remove udp port mapping"), 0u);
  });
}

TEST(PortMappingMiniupnpd, WithoutUpnpTheNatPmpPathMapsAndRemoves) {
  MiniupnpdLab lab(false);
  velmora::log::ScopedLogCapture capture;
  const udp::endpoint stun(asio::ip::make_address_v4(lab.host().public_address), 3478);
  lab.host().ns.in([&] {
    asio::io_context io;
    velmora::async::ManualClock clock;
    auto ctx = testing::make_ctx(std::make_shared<testing::FixedStunCollector>(stun), clock);
    auto socket = std::make_shared<udp::socket>(io, udp::endpoint(udp::v4(), 0));
    auto resolved = resolve(io, ctx, socket);
    ASSERT_TRUE(resolved) << resolved.error().debug_text();
    ASSERT_TRUE(resolved->second) << lab.daemon_log();
    EXPECT_EQ(resolved->second->backend(), "nat-pmp");
    EXPECT_EQ(capture.count(Level::Debug, "igd gateway discovery failed, retry with nat-pmp"), 1u);
    const auto external = resolved->second->gateway_external_port();
    ASSERT_TRUE(lab.has_dnat(external)) << lab.rules();

    // Debian's natpmpc deletes it behind the node's back (lifetime 0); the next renewal (due after half the
    // granted 300 s) makes it again.
    ASSERT_TRUE(run_until(io, [&] { return clock.next_deadline() && *clock.next_deadline() >= clock.now() + 2s; }, 5s));
    const auto renewal_due = *clock.next_deadline() - clock.now();
    EXPECT_EQ(renewal_due, 150s);
    const auto gateway = lab.host().address.substr(0, lab.host().address.rfind('.')) + ".1";
    const auto port_text = std::to_string(socket->local_endpoint().port());
    const auto deleted = lab.host().ns.run(
        {"/usr/bin/natpmpc", "-g", gateway, "-a", std::to_string(external), port_text, "udp", "0"});
    ASSERT_EQ(deleted.exit_code, 0) << deleted.out;
    ASSERT_TRUE(wait_for([&] { return !lab.has_dnat(external); }, 5s)) << lab.rules();
    clock.advance(renewal_due);
    ASSERT_TRUE(run_until(io, [&] { return lab.has_dnat(external); }, 5s)) << lab.rules();
    EXPECT_EQ(capture.count("failed to renew udp port mapping"), 0u);
    resolved->second->release();
    ASSERT_TRUE(run_until(io, [&] { return !lab.has_dnat(external); }, 5s)) << lab.rules();
  });
}

}  // namespace
}  // namespace tarnwick::upnp
