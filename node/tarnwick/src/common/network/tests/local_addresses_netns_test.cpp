// The local address collection in namespaces of the test's own: which interfaces count as physical, which
// addresses are left out, and the routing probe's source appended even when its interface does not count. The
// interfaces are made with iproute2; Python's `ip -j addr` reading and its own connected UDP socket are the
// reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "tarnwick/network/hardware_ports.hpp"
#include "tarnwick/network/local_addresses.hpp"
#include "velmora/net/ip_addr.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::network {
namespace {

namespace asio = boost::asio;

std::vector<std::string> ipv4_texts(const ::peer_rpc::GetIpListResponse& list) {
  std::vector<std::string> out;
  for (const auto& a : list.interface_ipv4s()) out.push_back(asio::ip::address_v4(a.addr()).to_string());
  return out;
}

std::vector<std::string> ipv6_texts(const ::peer_rpc::GetIpListResponse& list) {
  std::vector<std::string> out;
  for (const auto& a : list.interface_ipv6s()) {
    asio::ip::address_v6::bytes_type b{};
    const std::uint32_t parts[4] = {a.part1(), a.part2(), a.part3(), a.part4()};
    for (int i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(parts[i / 4] >> (24 - 8 * (i % 4)));
    out.push_back(asio::ip::address_v6(b).to_string());
  }
  return out;
}

bool holds(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// One namespace: a veth up (physical), a veth pair end down, and a TUN device (point-to-point) that carries the
// default routes of both families, as an overlay that took over the default route would.
struct Lab {
  velmora::testing::NetLab lab;
  velmora::testing::NetNs* ns = nullptr;
  velmora::testing::NetNs* other = nullptr;

  Lab() {
    ns = &lab.add_namespace("lad");
    other = &lab.add_namespace("lao");
    lab.add_veth(*ns, "up0", *other, "peer0");
    lab.add_address(*ns, "up0", "10.9.0.1/24");
    ns->command({"ip", "addr", "add", "fd00:9::1/64", "dev", "up0", "nodad"});
    lab.add_veth(*ns, "down0", *other, "peer1");
    lab.add_address(*ns, "down0", "10.8.0.1/24");
    ns->command({"ip", "link", "set", "down0", "down"});
    ns->command({"ip", "tuntap", "add", "mode", "tun", "dev", "ovl0"});
    ns->command({"ip", "addr", "add", "10.7.0.1/24", "dev", "ovl0"});
    ns->command({"ip", "addr", "add", "fd00:7::1/64", "dev", "ovl0", "nodad"});
    ns->command({"ip", "link", "set", "ovl0", "up"});
    ns->command({"ip", "route", "add", "default", "dev", "ovl0"});
    ns->command({"ip", "-6", "route", "add", "default", "dev", "ovl0"});
  }
};

TEST(LocalAddressesNetns, PhysicalInterfacesAndTheRouteSource) {
  Lab lab;
  const auto physical = lab.ns->in([] { return list_network_interfaces(std::nullopt, true); });
  std::vector<std::string> names;
  for (const auto& nic : physical) names.push_back(nic.name);
  // Loopback, the interface that is down and the point-to-point overlay device do not count.
  EXPECT_EQ(names, std::vector<std::string>{"up0"});
  const auto all = lab.ns->in([] { return list_network_interfaces(std::nullopt, false); });
  EXPECT_EQ(all.size(), 4u);  // lo, up0, down0, ovl0
  auto ovl = std::find_if(all.begin(), all.end(), [](const auto& n) { return n.name == "ovl0"; });
  ASSERT_NE(ovl, all.end());
  EXPECT_TRUE(ovl->point_to_point);
  EXPECT_NE(ovl->index, 0u);

  const auto list = lab.ns->in([] { return do_collect_local_ip_addrs(std::nullopt); });
  // up0's address, then the source of the default route: the overlay device's address, which its interface
  // alone would not have brought in. Nothing of down0 or lo.
  EXPECT_EQ(ipv4_texts(list), (std::vector<std::string>{"10.9.0.1", "10.7.0.1"}));
  const auto v6 = ipv6_texts(list);
  EXPECT_TRUE(holds(v6, "fd00:9::1"));
  EXPECT_TRUE(holds(v6, "fd00:7::1"));  // the IPv6 listing is not filtered by interface
  EXPECT_FALSE(holds(v6, "::1"));
  for (const auto& text : v6) EXPECT_NE(text.rfind("fe80:", 0), 0u) << text;
  // The probe's source was listed already: it is not appended a second time.
  EXPECT_EQ(std::count(v6.begin(), v6.end(), "fd00:7::1"), 1);
  EXPECT_FALSE(list.has_public_ipv4());
  EXPECT_FALSE(list.has_public_ipv6());
  EXPECT_EQ(list.listeners_size(), 0);

  // Python, reading iproute2's own listing the same way and asking its own socket for the route's source, agrees
  // on the whole IPv6 list and on the order.
  auto py = lab.ns->run({velmora::testing::debian_python(), "-c",
      "import json, socket, subprocess, ipaddress\n"
      "v6 = []\n"
      "for link in json.loads(subprocess.check_output(['ip', '-j', 'addr'])):\n"
      "    for a in link.get('addr_info', []):\n"
      "        ip = ipaddress.ip_address(a['local'])\n"
      "        if ip.version != 6 or ip.is_multicast or ip.is_link_local or ip.is_loopback: continue\n"
      "        v6.append(str(ip))\n"
      "s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
      "s.connect(('2001:4860:4860::8888', 80))\n"
      "src = s.getsockname()[0]\n"
      "if src not in v6: v6.append(src)\n"
      "print(' '.join(v6))\n"});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  std::string joined;
  for (const auto& t : v6) joined += (joined.empty() ? "" : " ") + t;
  EXPECT_EQ(joined + "\n", py.out);
}

// Every interface kind the node meets (veth up and down, a bridge, a TUN device) as iproute2 lists them, read by
// Python's `json`: the same interfaces in the same order, their index and flags, and their addresses in order; and
// the IPv4 list the node tells its peers, derived by Python from that listing and its own connected socket.
// The hardware-port test with the stand-in tool: a bridge and a TAP device are up and neither loopback nor
// point-to-point, so the flags alone count them; the tool lists them as virtual and only the veth stays. A tool
// that hangs is given up after two seconds, and its failure fails every interface.
TEST(LocalAddressesNetns, HardwarePortsOfTheToolDecideAfterTheFlags) {
  Lab lab;
  lab.ns->command({"ip", "link", "add", "br0", "type", "bridge"});
  lab.ns->command({"ip", "addr", "add", "10.6.0.1/24", "dev", "br0"});
  lab.ns->command({"ip", "link", "set", "br0", "up"});
  lab.ns->command({"ip", "tuntap", "add", "mode", "tap", "dev", "tap0"});
  lab.ns->command({"ip", "link", "set", "tap0", "up"});
  struct Restore {
    ~Restore() {
      set_hardware_port_settings(default_hardware_port_settings());
      reset_hardware_port_cache();
    }
  } restore;
  const auto physical_names = [&] {
    reset_hardware_port_cache();
    std::vector<std::string> names;
    for (const auto& nic : lab.ns->in([] { return list_network_interfaces(std::nullopt, true); })) {
      names.push_back(nic.name);
    }
    return names;
  };

  velmora::testing::TempDir empty;  // a tool folder without the tool, and no such tool at its platform path
  set_hardware_port_settings(default_hardware_port_settings(empty.path()));
  EXPECT_EQ(physical_names(), (std::vector<std::string>{"up0", "br0", "tap0"}));

  set_hardware_port_settings(default_hardware_port_settings(std::filesystem::path(VELMORA_TEST_TOOL_DIR)));
  EXPECT_EQ(physical_names(), std::vector<std::string>{"up0"});
  const auto listing = lab.ns->in([] { return cached_hardware_port_listing(); });
  ASSERT_TRUE(listing);
  EXPECT_NE(listing->find("Device: up0\nEthernet Address: "), std::string::npos) << *listing;
  EXPECT_NE(listing->find("Device: br0\nVirtual Interface: bridge"), std::string::npos) << *listing;
  EXPECT_NE(listing->find("Device: tap0\nVirtual Interface: tun"), std::string::npos) << *listing;
  EXPECT_EQ(listing->find("Device: lo\n"), std::string::npos) << *listing;

  velmora::testing::TempDir hanging;
  {
    std::ofstream script(hanging / "networksetup");
    script << "#!/bin/sh\nexec sleep 30\n";
  }
  std::filesystem::permissions(hanging / "networksetup", std::filesystem::perms::owner_all);
  set_hardware_port_settings(default_hardware_port_settings(hanging.path()));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(physical_names(), std::vector<std::string>{});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, kHardwarePortCommandLimit);
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST(LocalAddressesNetns, InterfacesAgreeWithIproute2Json) {
  Lab lab;
  lab.lab.add_bridge(*lab.ns, "br0");
  lab.lab.add_address(*lab.ns, "br0", "10.6.0.1/24");
  lab.ns->command({"ip", "addr", "add", "fd00:6::1/64", "dev", "br0", "nodad"});
  lab.ns->command({"ip", "addr", "add", "10.6.1.1/24", "dev", "br0"});  // a second IPv4 keeps its place

  auto render = [](const std::vector<NetworkInterface>& nics) {
    std::string out;
    for (const auto& n : nics) {
      out += n.name + " " + std::to_string(n.index) + " " + (n.up ? "up" : "down") + (n.loopback ? " loopback" : "") +
             (n.point_to_point ? " p2p" : "") + " |";
      for (const auto& a : n.ipv4s) out += " " + a.to_string();
      out += " |";
      for (const auto& a : n.ipv6s) out += " " + a.to_string();
      out += "\n";
    }
    return out;
  };
  const auto all = lab.ns->in([] { return list_network_interfaces(std::nullopt, false); });
  const auto list = lab.ns->in([] { return do_collect_local_ip_addrs(std::nullopt); });

  auto py = lab.ns->run({velmora::testing::debian_python(), "-c",
      "import json, socket, subprocess, ipaddress\n"
      "links = json.loads(subprocess.check_output(['ip', '-j', 'addr']))\n"
      "v4_told = []\n"
      "for link in links:\n"
      "    flags = link['flags']\n"
      "    up, lo, p2p = 'UP' in flags, 'LOOPBACK' in flags, 'POINTOPOINT' in flags\n"
      "    fam = lambda f: [str(ipaddress.ip_address(a['local'])) for a in link.get('addr_info', []) if a['family'] == f]\n"
      "    print(link['ifname'], link['ifindex'], ('up' if up else 'down') + (' loopback' if lo else '')\n"
      "          + (' p2p' if p2p else ''), '|', *fam('inet'), '|', *fam('inet6'))\n"
      "    if up and not lo and not p2p:\n"
      "        v4_told += [a for a in fam('inet') if not ipaddress.ip_address(a).is_loopback\n"
      "                    and not ipaddress.ip_address(a).is_multicast]\n"
      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "s.connect(('8.8.8.8', 80))\n"
      "if s.getsockname()[0] not in v4_told: v4_told.append(s.getsockname()[0])\n"
      "print('told', *v4_told)\n"});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  std::string told = "told";
  for (const auto& t : ipv4_texts(list)) told += " " + t;
  // Python's print separates with single spaces, so an empty family prints as "| |".
  std::string ours = render(all);
  EXPECT_EQ(ours + told + "\n", py.out);
  // The kinds are all there (a listing that lost one would agree with an equally short Python view only by chance).
  for (const char* name : {"lo", "up0", "down0", "ovl0", "br0"}) {
    EXPECT_NE(ours.find(std::string(name) + " "), std::string::npos) << name;
  }
  EXPECT_EQ(ipv4_texts(list), (std::vector<std::string>{"10.9.0.1", "10.6.0.1", "10.6.1.1", "10.7.0.1"}));
}

TEST(LocalAddressesNetns, NoRouteLeavesTheProbeOut) {
  velmora::testing::NetLab lab;
  auto& ns = lab.add_namespace("lan");
  auto& other = lab.add_namespace("lam");
  lab.add_veth(ns, "up0", other, "peer0");
  lab.add_address(ns, "up0", "10.9.0.1/24");
  const auto list = ns.in([] { return do_collect_local_ip_addrs(std::nullopt); });
  EXPECT_EQ(ipv4_texts(list), std::vector<std::string>{"10.9.0.1"});
  // A probe aimed inside the connected network finds the interface's own address, already listed.
  RouteProbeTargets near;
  near.ipv4 = asio::ip::make_address_v4("10.9.0.77");
  const auto again = ns.in([&] { return do_collect_local_ip_addrs(std::nullopt, near); });
  EXPECT_EQ(ipv4_texts(again), std::vector<std::string>{"10.9.0.1"});
}

}  // namespace
}  // namespace tarnwick::network
