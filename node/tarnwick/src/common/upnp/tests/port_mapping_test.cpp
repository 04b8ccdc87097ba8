#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tarnwick/upnp/port_mapping.hpp"
#include "tarnwick/upnp/route_probe.hpp"
#include "upnp_test_support.hpp"
#include "velmora/async/oneshot.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::upnp {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using testing::url;

TEST(PortMappingEligibility, OnlyUdpListenersOnAllOrPrivateIpv4AddressesAreMapped) {
  struct Case {
    const char* listener;
    bool eligible;
  };
  const std::vector<Case> cases{
      {"udp://0.0.0.0:40000", true},          {"udp://10.1.2.3:40000", true},
      {"udp://172.31.0.9:40000", true},       {"udp://172.16.0.1:40000", true},
      {"udp://192.168.0.2:40000", true},      {"udp://169.254.1.1:40000", true},
      {"udp://0.0.0.0", true},  // the port is the probe's concern
      {"udp://127.0.0.1:40000", false},       {"udp://255.255.255.255:40000", false},
      {"udp://203.0.113.5:40000", false},     {"udp://172.32.0.1:40000", false},
      {"udp://172.15.255.255:40000", false},  {"udp://192.169.0.1:40000", false},
      {"udp://[::]:40000", false},            {"udp://host.example:40000", false},
      {"tcp://0.0.0.0:40000", false},         {"udp://010.1.2.3:40000", false},
      {"UDP://10.1.2.3:40000", true},  // URL schemes are lower-cased by the parser
  };
  for (const auto& c : cases) EXPECT_EQ(listener_eligible(url(c.listener)), c.eligible) << c.listener;
}

TEST(RouteProbe, GivesTheListenersOwnAddressOrTheRoutesSource) {
  const udp::endpoint gateway(asio::ip::make_address_v4("192.0.2.1"), 5351);
  const auto fixed = probe_gateway_local_addr(url("udp://192.168.1.20:40000"), gateway);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed.value(), udp::endpoint(asio::ip::make_address_v4("192.168.1.20"), 40000));

  // Towards the loopback gateway the route's source is 127.0.0.1; the port is the listener's.
  const auto routed =
      probe_gateway_local_addr(url("udp://0.0.0.0:40000"), udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 5351));
  ASSERT_TRUE(routed) << routed.error().debug_text();
  EXPECT_EQ(routed.value(), udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 40000));

  struct Case {
    const char* listener;
    const char* message;
  };
  for (const Case& c : {Case{"udp://0.0.0.0", "listener port is missing"},
                        Case{"udp://[::]:40000", "listener must be ipv4"},
                        Case{"udp://gw.example:40000", "listener must be ipv4"}}) {
    const auto failed = probe_gateway_local_addr(url(c.listener), gateway);
    ASSERT_FALSE(failed) << c.listener;
    EXPECT_EQ(failed.error().message(), c.message);
  }
}

TEST(PortMappingLease, ReleasingOrDroppingTheLeaseFiresTheStopOnce) {
  {
    auto [sender, receiver] = velmora::async::oneshot<std::monostate>();
    UdpPortMappingLease lease(std::move(sender), "igd", 51234);
    EXPECT_EQ(lease.debug_text(), "UdpPortMappingLease { backend: \"igd\", gateway_external_port: 51234 }");
    EXPECT_EQ(receiver.try_recv().error().code, velmora::async::RecvErrc::empty);
    lease.release();
    lease.release();
    EXPECT_TRUE(receiver.try_recv());
  }
  {
    auto [sender, receiver] = velmora::async::oneshot<std::monostate>();
    { UdpPortMappingLease lease(std::move(sender), "nat-pmp", 40000); }
    EXPECT_EQ(receiver.try_recv().error().code, velmora::async::RecvErrc::closed);
  }
}

TEST(PortMappingRenewal, IntervalIsShortenedForShortNatPmpLifetimes) {
  UdpPortMapping mapping{url("udp://0.0.0.0:1"), NatPmpBackend{}, {}, 1, std::nullopt};
  struct Case {
    std::optional<std::uint32_t> lifetime;
    std::chrono::milliseconds interval;
  };
  for (const auto& c : {Case{std::nullopt, std::chrono::seconds(240)}, Case{300, std::chrono::seconds(150)},
                        Case{7200, std::chrono::seconds(240)}, Case{60, std::chrono::seconds(30)},
                        Case{3, std::chrono::seconds(2)}, Case{0, std::chrono::seconds(2)}}) {
    mapping.granted_lifetime = c.lifetime;
    EXPECT_EQ(renewal_interval(mapping), c.interval) << (c.lifetime ? *c.lifetime : -1);
  }
}

TEST(ResolveUdpPublicAddr, IneligibleOrDisabledListenersGoStraightToStun) {
  velmora::async::ManualClock clock;
  asio::io_context io;
  struct Case {
    const char* listener;
    bool disable_upnp;
  };
  for (const auto& c : {Case{"udp://0.0.0.0:40000", true}, Case{"udp://127.0.0.1:40000", false},
                        Case{"udp://203.0.113.5:40000", false}, Case{"udp://[::]:40000", false},
                        Case{"udp://host.example:40000", false}, Case{"tcp://0.0.0.0:40000", false}}) {
    SCOPED_TRACE(c.listener);
    velmora::log::ScopedLogCapture capture;
    const udp::endpoint stun(asio::ip::make_address_v4("198.51.100.7"), 3001);
    auto collector = std::make_shared<testing::FixedStunCollector>(stun);
    auto ctx = testing::make_ctx(collector, clock, c.disable_upnp);
    auto socket = std::make_shared<udp::socket>(io);
    const auto started = clock.now();
    auto resolved = velmora::testing::run_coro(io, resolve_udp_public_addr(ctx, url(c.listener), socket));
    ASSERT_TRUE(resolved) << resolved.error().debug_text();
    EXPECT_EQ(resolved->first, stun);
    EXPECT_FALSE(resolved->second);
    EXPECT_EQ(collector->queries.load(), 1);
    EXPECT_EQ(collector->last_socket, socket);  // the listener's own socket is asked about
    EXPECT_EQ(clock.now(), started);            // no gateway wait at all
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "udp public addr resolved without port mapping");
    EXPECT_EQ(records[0].level, velmora::log::Level::Debug);
    EXPECT_EQ(records[0].field("stun_mapped_addr"), "198.51.100.7:3001");
  }
}

TEST(ResolveUdpPublicAddr, AFailedStunQueryIsTheCallersErrorWithTheListener) {
  velmora::async::ManualClock clock;
  asio::io_context io;
  auto collector = std::make_shared<testing::FixedStunCollector>(std::nullopt);
  auto ctx = testing::make_ctx(collector, clock, true);
  auto resolved = velmora::testing::run_coro(
      io, resolve_udp_public_addr(ctx, url("udp://0.0.0.0:40000"), std::make_shared<udp::socket>(io)));
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().message(), "resolve udp public addr for udp://0.0.0.0:40000");
  ASSERT_EQ(resolved.error().chain().size(), 2u);
}

}  // namespace
}  // namespace tarnwick::upnp
