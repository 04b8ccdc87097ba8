// The automatic IPv4 address and the proxied-network monitor, on the manual clock, over a route source set by hand.
#include <gtest/gtest.h>

// First: its unqualified protobuf namespace names would otherwise meet tarnwick::common.
#include "tarnwick/proto/conversions.hpp"

#include <boost/asio/io_context.hpp>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/instance/address_tasks.hpp"
#include "velmora/async/task.hpp"
#include "velmora/log/capture.hpp"

namespace tarnwick::instance {
namespace {

using namespace std::chrono_literals;
using global_ctx::GlobalCtxEvent;

class FakeRoutes final : public RouteSource {
 public:
  std::vector<::api::instance::Route> routes;
  std::chrono::steady_clock::time_point stamp{};
  std::vector<velmora::net::Ipv4Network> proxied;
  int listings = 0;

  boost::asio::awaitable<std::vector<::api::instance::Route>> list_routes() override {
    ++listings;
    co_return routes;
  }
  boost::asio::awaitable<std::chrono::steady_clock::time_point> route_update_stamp() override { co_return stamp; }
  boost::asio::awaitable<std::vector<velmora::net::Ipv4Network>> list_proxy_cidrs() override { co_return proxied; }

  void set_addresses(const std::vector<std::string>& inets) {
    routes.clear();
    for (const auto& text : inets) {
      ::api::instance::Route route;
      if (text != "none") *route.mutable_ipv4_addr() = proto::inet_message(velmora::net::parse_ipv4_inet(text).value());
      routes.push_back(route);
    }
  }
};

std::optional<velmora::net::Ipv4Inet> inet(std::string_view text) {
  if (text == "none") return std::nullopt;
  return velmora::net::parse_ipv4_inet(text).value();
}

TEST(AutomaticIpv4, ChoosesTheLowestFreeHostAddressOfTheAnnouncedNetwork) {
  struct Case {
    std::string current;
    std::vector<std::string> announced;
    bool change;
    std::string next;
  };
  const std::vector<Case> cases = {
      {"none", {"none"}, true, "10.126.126.1/24"},                    // routes without addresses
      {"none", {"10.126.126.1/24", "10.126.126.3/24"}, true, "10.126.126.2/24"},
      {"none", {"10.126.126.1/24", "10.126.126.2/24"}, true, "10.126.126.3/24"},
      {"10.126.126.2/24", {"10.126.126.1/24"}, false, ""},            // nobody else has it: kept
      {"10.126.126.2/24", {"10.126.126.2/24", "10.126.126.1/24"}, true, "10.126.126.3/24"},
      {"10.126.126.5/24", {"192.168.7.1/24"}, true, "192.168.7.2/24"},
      {"10.126.126.5/24", {"10.0.0.1/32"}, true, "none"},               // no host address in a /32: given up
      {"none", {"10.0.0.1/32"}, false, ""},
      {"none", {"10.126.126.1/16"}, true, "10.126.0.1/16"},
      {"none", {"10.0.0.1/31"}, false, ""},
      {"none", {"10.0.0.1/30", "10.0.0.2/30"}, false, ""},              // both hosts taken, nothing held
      {"10.0.0.1/30", {"10.0.0.1/30", "10.0.0.2/30"}, true, "none"},
  };
  FakeRoutes routes;
  for (const auto& c : cases) {
    routes.set_addresses(c.announced);
    const auto choice = choose_ipv4(inet(c.current), routes.routes);
    EXPECT_EQ(choice.change, c.change) << c.current;
    if (c.change) {
      EXPECT_EQ(choice.next, inet(c.next)) << c.current;
    }
  }
  // A prefix length above 32 is left out; routes announcing only such lengths count as none.
  ::api::instance::Route odd;
  odd.mutable_ipv4_addr()->set_network_length(40);
  EXPECT_EQ(choose_ipv4(std::nullopt, {odd}).next, inet("10.126.126.1/24"));
}

struct Instance {
  boost::asio::io_context io;
  velmora::async::ManualClock clock;
  global_ctx::GlobalCtxPtr ctx;
  global_ctx::EventReceiver events;
  Instance()
      : ctx(global_ctx::GlobalCtx::create(config::TomlConfigLoader::new_from_str("dhcp = true\n").value(), clock)),
        events(ctx->subscribe()) {
    clock.attach(io);
  }
  ~Instance() { clock.detach(io); }
  void settle() {
    io.restart();
    io.poll();
  }
  std::vector<GlobalCtxEvent> drain() {
    std::vector<GlobalCtxEvent> out;
    while (auto e = events.try_recv()) out.push_back(std::move(e).value());
    return out;
  }
};

TEST(AutomaticIpv4, FollowsTheRoutesWithEventsAndEndsWithItsSource) {
  Instance inst;
  velmora::log::ScopedLogCapture capture;
  auto routes = std::make_shared<FakeRoutes>();
  auto task = velmora::async::spawn(inst.io, automatic_ipv4_task(routes, inst.ctx, [] { return 7; }), "dhcp");
  inst.settle();
  // Alone: nothing assigned, a check every second.
  EXPECT_EQ(routes->listings, 1);
  inst.clock.advance(3s);
  EXPECT_EQ(routes->listings, 4);
  EXPECT_TRUE(inst.drain().empty());

  routes->set_addresses({"10.126.126.1/24"});
  inst.clock.advance(1s);
  auto events = inst.drain();
  ASSERT_EQ(events.size(), 1u);
  const auto& changed = std::get<global_ctx::event::DhcpIpv4Changed>(events[0]);
  EXPECT_FALSE(changed.previous);
  EXPECT_EQ(changed.current, inet("10.126.126.2/24"));
  EXPECT_EQ(inst.ctx->config().get_ipv4(), inet("10.126.126.2/24"));
  EXPECT_EQ(inst.ctx->get_ipv4(), inet("10.126.126.2/24"));
  EXPECT_TRUE(capture.contains(velmora::log::Level::Debug, "dhcp start changing ip"));

  // Someone else takes the address: the node moves on at the next check, 7 s later.
  routes->set_addresses({"10.126.126.1/24", "10.126.126.2/24"});
  inst.clock.advance(6s);
  EXPECT_TRUE(inst.drain().empty());
  inst.clock.advance(1s);
  events = inst.drain();
  ASSERT_EQ(events.size(), 1u);
  const auto& moved = std::get<global_ctx::event::DhcpIpv4Changed>(events[0]);
  EXPECT_EQ(moved.previous, inet("10.126.126.2/24"));
  EXPECT_EQ(moved.current, inet("10.126.126.3/24"));

  // No free address: given up with DhcpIpv4Conflicted.
  routes->set_addresses({"10.0.0.1/32"});
  inst.clock.advance(7s);
  events = inst.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<global_ctx::event::DhcpIpv4Conflicted>(events[0]).dropped, inet("10.126.126.3/24"));
  EXPECT_FALSE(inst.ctx->get_ipv4());

  routes.reset();
  inst.clock.advance(7s);
  EXPECT_TRUE(task.is_finished());
  EXPECT_TRUE(capture.contains(velmora::log::Level::Warn, "peer manager is dropped, stop dhcp check."));
}

TEST(ProxyCidrsMonitor, ReportsChangesOfTheProxiedNetworksOnlyWhenTheRouteChanged) {
  Instance inst;
  velmora::log::ScopedLogCapture capture;
  auto routes = std::make_shared<FakeRoutes>();
  auto monitor = std::make_shared<ProxyCidrsMonitor>(routes, inst.ctx);
  auto task = velmora::async::spawn(inst.io, [](std::shared_ptr<ProxyCidrsMonitor> m) -> boost::asio::awaitable<void> {
    co_await m->run();
  }(monitor), "monitor");
  auto net = [](std::string_view t) { return velmora::net::parse_ipv4_network(t).value(); };
  using Update = global_ctx::event::ProxyCidrsUpdated;
  using Nets = std::vector<velmora::net::Ipv4Network>;

  inst.settle();
  inst.clock.advance(1s);
  EXPECT_TRUE(inst.drain().empty());  // empty set at first: nothing to report

  routes->proxied = {net("192.168.10.0/24")};
  routes->stamp += 1s;
  inst.clock.advance(1s);
  auto events = inst.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<Update>(events[0]).added, Nets{net("192.168.10.0/24")});
  EXPECT_TRUE(std::get<Update>(events[0]).removed.empty());

  // A change of the proxied list without a new stamp is not seen; a new stamp with the same set gives no event.
  routes->proxied = {};
  inst.clock.advance(3s);
  EXPECT_TRUE(inst.drain().empty());
  routes->proxied = {net("192.168.10.0/24")};
  routes->stamp += 1s;
  inst.clock.advance(1s);
  EXPECT_TRUE(inst.drain().empty());

  routes->proxied = {};
  routes->stamp += 1s;
  inst.clock.advance(1s);
  events = inst.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::get<Update>(events[0]).added.empty());
  EXPECT_EQ(std::get<Update>(events[0]).removed, Nets{net("192.168.10.0/24")});

  // The VPN portal's client network joins the announced ones; a manual route list replaces both.
  inst.ctx->config().set_vpn_portal_config(
      config::VpnPortalConfig{net("10.14.14.0/24"), velmora::net::parse_socket_addr("0.0.0.0:22022").value()});
  routes->proxied = {net("192.168.20.0/24")};
  routes->stamp += 1s;
  inst.clock.advance(1s);
  events = inst.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<Update>(events[0]).added, (Nets{net("10.14.14.0/24"), net("192.168.20.0/24")}));

  inst.ctx->config().set_routes(std::vector<velmora::net::Ipv4Network>{net("172.16.0.0/16")});
  routes->stamp += 1s;
  inst.clock.advance(1s);
  events = inst.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<Update>(events[0]).added, Nets{net("172.16.0.0/16")});
  EXPECT_EQ(std::get<Update>(events[0]).removed, (Nets{net("10.14.14.0/24"), net("192.168.20.0/24")}));

  inst.ctx->config().set_routes(std::vector<velmora::net::Ipv4Network>{});
  routes->stamp += 1s;
  inst.clock.advance(1s);
  events = inst.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<Update>(events[0]).removed, Nets{net("172.16.0.0/16")});

  routes.reset();
  inst.clock.advance(1s);
  EXPECT_TRUE(task.is_finished());
  EXPECT_TRUE(capture.contains(velmora::log::Level::Warn, "peer manager dropped, stopping ProxyCidrsMonitor"));
}

}  // namespace
}  // namespace tarnwick::instance
