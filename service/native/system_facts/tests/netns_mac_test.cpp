// The device id's address from an interface with a set MAC address, inside a network namespace of its own. (A
// veth pair stands in for a dummy interface: containers often lack the dummy driver, never veth.) The default
// route's interface and address come through the stand-in route and networksetup tools and must be what iproute2
// reports for the same namespace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "service/system_facts/linux_system_facts.hpp"
#include "velmora/testing/netns.hpp"

namespace {

TEST(NetnsMac, DummyInterfaceAddressAndDefaultRoute) {
  velmora::testing::NetLab lab;
  auto& ns = lab.add_namespace("mac");
  ns.command({"ip", "link", "add", "vm0", "type", "veth", "peer", "name", "vm1"});
  ns.command({"ip", "link", "set", "vm0", "address", "02:42:ab:cd:ef:12"});
  ns.command({"ip", "link", "set", "vm1", "address", "02:42:00:00:00:07"});
  ns.command({"ip", "link", "set", "vm0", "up"});
  ns.command({"ip", "link", "set", "vm1", "up"});
  ns.command({"ip", "address", "add", "198.51.100.2/24", "dev", "vm0"});
  ns.command({"ip", "route", "add", "default", "via", "198.51.100.1", "dev", "vm0"});
  ::setenv("VELMORA_TOOL_DIR", VELMORA_TEST_TOOL_DIR, 1);
  auto [links, route] = ns.in([] {
    service::system_facts::LinuxSystemFacts facts;
    return std::make_pair(facts.link_layer_addresses(), facts.default_route_mac_address());
  });
  ::unsetenv("VELMORA_TOOL_DIR");
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 3u);  // lo and the pair, nothing of the machine's own interfaces
  EXPECT_EQ(links->at(0).interface_name, "lo");
  EXPECT_EQ(links->at(0).address, (std::vector<std::uint8_t>(6, 0)));
  std::map<std::string, std::vector<std::uint8_t>> by_name;
  for (const auto& link : *links) by_name[link.interface_name] = link.address;
  EXPECT_EQ(by_name["vm0"], (std::vector<std::uint8_t>{0x02, 0x42, 0xab, 0xcd, 0xef, 0x12}));
  EXPECT_EQ(by_name["vm1"], (std::vector<std::uint8_t>{0x02, 0x42, 0x00, 0x00, 0x00, 0x07}));
  ASSERT_TRUE(route) << route.error().message;

  // iproute2's view of the same namespace.
  const auto routes = nlohmann::json::parse(ns.command({"ip", "-j", "route", "show", "default"}));
  ASSERT_EQ(routes.size(), 1u) << routes.dump();
  const std::string device = routes[0].at("dev").get<std::string>();
  std::string address;
  for (const auto& link : nlohmann::json::parse(ns.command({"ip", "-j", "link"}))) {
    if (link.at("ifname") == device) address = link.at("address").get<std::string>();
  }
  EXPECT_EQ(route->interface_name, device);
  EXPECT_EQ(route->mac_address, address);
  EXPECT_EQ(route->mac_address, "02:42:ab:cd:ef:12");
}

TEST(NetnsMac, NoDefaultRouteMeansNoInterface) {
  velmora::testing::NetLab lab;
  auto& ns = lab.add_namespace("noroute");
  ::setenv("VELMORA_TOOL_DIR", VELMORA_TEST_TOOL_DIR, 1);
  auto route = ns.in([] { return service::system_facts::LinuxSystemFacts().default_route_mac_address(); });
  ::unsetenv("VELMORA_TOOL_DIR");
  ASSERT_FALSE(route);
  EXPECT_EQ(route.error().message, "interface not found");
}

}  // namespace
