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
#include "upnp_test_support.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/nat_lab.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::upnp {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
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

// A NatLab host behind a masquerading router that runs miniupnpd on its LAN.
class MiniupnpdLab {
 public:
  explicit MiniupnpdLab(bool enable_upnp)
      : lab_("upm"), host_(lab_.add_nat_host("h", velmora::testing::NatKind::PortRestricted)),
        outside_(lab_.add_public_host("o")) {
    auto& router = *host_.router;
    // The chains miniupnpd fills, from our own script (its own init script writes a fixed file under /tmp).
    const auto rules = dir_ / "miniupnpd.nft";
    std::ofstream(rules) << "table inet miniupnpd {\n"
                            "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
                            "  chain miniupnpd { }\n"
                            "  chain prerouting { type nat hook prerouting priority -100; policy accept;"
                            " jump prerouting_miniupnpd; }\n"
                            "  chain postrouting { type nat hook postrouting priority 100; policy accept;"
                            " jump postrouting_miniupnpd; }\n"
                            "  chain prerouting_miniupnpd { }\n"
                            "  chain postrouting_miniupnpd { }\n"
                            "}\n";
    router.command({"nft", "-f", rules.string()});
    const auto lan = host_.address.substr(0, host_.address.rfind('.')) + ".0/24";
    const auto conf = dir_ / "miniupnpd.conf";
    // ext_ip: miniupnpd refuses a reserved WAN address, so it is told one it only reports in its answers.
    std::ofstream(conf) << "ext_ifname=wan\nlistening_ip=lan\next_ip=11.77.2.1\nport=0\n"
                        << "enable_upnp=" << (enable_upnp ? "yes" : "no") << "\nenable_natpmp=yes\n"
                        << "secure_mode=yes\nsystem_uptime=no\nnotify_interval=60\nclean_ruleset_interval=0\n"
                        << "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                        << "upnp_table_name=miniupnpd\nupnp_nat_table_name=miniupnpd\n"
                        << "upnp_forward_chain=miniupnpd\nupnp_nat_chain=prerouting_miniupnpd\n"
                        << "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                        << "allow 1024-65535 " << lan << " 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    daemon_.emplace(router.wrap({"/usr/sbin/miniupnpd", "-d", "-f", conf.string(), "-P", (dir_ / "pid").string()}),
                    std::map<std::string, std::string>{}, (dir_ / "miniupnpd.out").string(),
                    (dir_ / "miniupnpd.err").string());
    router.wait_listening(5351, velmora::testing::NetNs::Transport::Udp, "miniupnpd NAT-PMP");
    if (enable_upnp) router.wait_listening(1900, velmora::testing::NetNs::Transport::Udp, "miniupnpd SSDP");
  }

  std::string rules() const { return host_.router->command({"nft", "list", "table", "inet", "miniupnpd"}); }
  bool has_dnat(std::uint16_t port) const {
    const auto text = rules();
    return text.find("dport " + std::to_string(port) + " dnat") != std::string::npos &&
           text.find(host_.address) != std::string::npos;
  }
  velmora::testing::LabHost& host() { return host_; }
  velmora::testing::LabHost& outside() { return outside_; }
  std::string daemon_log() const {
    std::ifstream in(dir_ / "miniupnpd.err");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  velmora::testing::TempDir dir_{"upnp-miniupnpd"};
  velmora::testing::NatLab lab_;
  velmora::testing::LabHost& host_;
  velmora::testing::LabHost& outside_;
  std::optional<velmora::testing::BackgroundProcess> daemon_;
};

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
    auto ctx = testing::make_ctx(std::make_shared<testing::FixedStunCollector>(stun), velmora::async::real_clock());
    auto socket = std::make_shared<udp::socket>(io, udp::endpoint(udp::v4(), 0));
    auto resolved = resolve(io, ctx, socket);
    ASSERT_TRUE(resolved) << resolved.error().debug_text();
    ASSERT_TRUE(resolved->second) << lab.daemon_log();
    EXPECT_EQ(resolved->second->backend(), "nat-pmp");
    EXPECT_EQ(capture.count(Level::Debug, "igd gateway discovery failed, retry with nat-pmp"), 1u);
    const auto external = resolved->second->gateway_external_port();
    ASSERT_TRUE(lab.has_dnat(external)) << lab.rules();
    resolved->second->release();
    ASSERT_TRUE(run_until(io, [&] { return !lab.has_dnat(external); }, 5s)) << lab.rules();
  });
}

}  // namespace
}  // namespace tarnwick::upnp
