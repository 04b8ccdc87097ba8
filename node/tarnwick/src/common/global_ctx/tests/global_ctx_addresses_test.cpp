// The address accessors, the proxy destination check and the protected-port registry. The host-address side of
// the check is compared with the addresses iproute2 lists for this host.
#include <gtest/gtest.h>

#include "tarnwick/config/stun_defaults.hpp"

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/global_ctx/global_ctx.hpp"
#include "tarnwick/global_ctx/protected_port.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/oracle.hpp"

#include "global_ctx_test_support.hpp"

namespace tarnwick::global_ctx {
namespace {

// Builds a context from TOML text alone; a text that fails to load is reported with the loader's
// own message.
std::shared_ptr<GlobalCtx> make(std::string_view toml) {
  auto loaded = config::TomlConfigLoader::new_from_str(toml);
  EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().message());
  return GlobalCtx::create(loaded.value());
}

using testing::url;
velmora::net::SocketAddr sock(std::string_view text) { return velmora::net::parse_socket_addr(text).value(); }
velmora::net::IpAddr ip(std::string_view text) { return velmora::net::parse_ip_addr(text).value(); }

// The address is read before each change, so a cached copy exists that the setter has to
// invalidate. The configuration is checked as well, because the setter must write through to it
// and not just update the context.
TEST(GlobalCtxAddresses, SetIpv4GoesThroughTheConfigurationAndDropsTheCache) {
  auto ctx = make("ipv4 = \"10.144.144.1/24\"\n");
  ASSERT_TRUE(ctx->get_ipv4());
  EXPECT_EQ(velmora::net::to_string(*ctx->get_ipv4()), "10.144.144.1/24");
  EXPECT_TRUE(ctx->is_ip_local_virtual_ip(ip("10.144.144.1")));
  EXPECT_FALSE(ctx->is_ip_local_virtual_ip(ip("10.144.144.2")));

  ctx->set_ipv4(std::nullopt);
  EXPECT_FALSE(ctx->get_ipv4());
  EXPECT_FALSE(ctx->config().get_ipv4());
  EXPECT_FALSE(ctx->is_ip_local_virtual_ip(ip("10.144.144.1")));

  ctx->set_ipv4(velmora::net::parse_ipv4_inet("10.1.2.3/16").value());
  EXPECT_EQ(velmora::net::to_string(*ctx->get_ipv4()), "10.1.2.3/16");
  EXPECT_EQ(velmora::net::to_string(*ctx->config().get_ipv4()), "10.1.2.3/16");
}

// Three IPv6 addresses are set, and two of them count as local: the virtual one and the leased
// one. The public address can still be read back but does not make a destination local.
TEST(GlobalCtxAddresses, Ipv6LocalMeansVirtualOrLeasedNeverThePublicAddress) {
  auto ctx = make("ipv6 = \"fd00::1/64\"\n");
  ctx->set_public_ipv6(velmora::net::parse_ipv6_inet("2001:db8::7/64").value());
  ctx->set_public_ipv6_lease_addr(velmora::net::parse_ipv6_inet("2001:db8::9/128").value());
  EXPECT_TRUE(ctx->is_ip_local_virtual_ip(ip("fd00::1")));
  EXPECT_TRUE(ctx->is_ip_local_virtual_ip(ip("2001:db8::9")));
  EXPECT_FALSE(ctx->is_ip_local_virtual_ip(ip("2001:db8::7")));
  EXPECT_EQ(velmora::net::to_string(*ctx->get_public_ipv6()), "2001:db8::7/64");
  ctx->set_ipv6(std::nullopt);
  EXPECT_FALSE(ctx->is_ip_local_virtual_ip(ip("fd00::1")));
}

TEST(GlobalCtxAddresses, ProxyDestinationsOfTheNodesOwnServicesAreRefused) {
  auto ctx = make("ipv4 = \"10.144.144.1/24\"\n");
  ctx->add_running_listener(url("tcp://0.0.0.0:11010"));
  ctx->add_running_listener(url("udp://0.0.0.0:11011"));
  ctx->add_running_listener(url("ws://0.0.0.0:11012"));
  ctx->add_running_listener(url("tcp://0.0.0.0"));  // no explicit port: never matches
  struct Case {
    std::string dst;
    bool is_udp;
    bool deny;
  };
  // The ws listener counts as TCP, so port 11012 is refused for TCP and allowed for UDP. Loopback
  // is refused although the listeners are bound to 0.0.0.0. An own address with an unused port,
  // such as 80, stays allowed, and so does a foreign address with a listener's port.
  const std::vector<Case> cases = {
      {"10.144.144.1:11010", false, true},  {"10.144.144.1:11010", true, false},
      {"10.144.144.1:11011", true, true},   {"10.144.144.1:11011", false, false},
      {"10.144.144.1:11012", false, true},  {"10.144.144.1:11012", true, false},
      {"127.0.0.1:11010", false, true},     {"127.0.0.1:11011", true, true},
      {"192.0.2.55:11010", false, false},   {"192.0.2.55:11011", true, false},
      {"10.144.144.2:11010", false, false}, {"10.144.144.1:80", false, false},
      {"10.144.144.1:0", false, false},     {"127.0.0.1:80", false, false},
      {"127.0.0.1:11012", true, false},
  };
  // Has to exist before the loop, since the log line checked afterwards is written while the cases
  // run.
  velmora::log::ScopedLogCapture capture;
  for (const auto& c : cases) {
    EXPECT_EQ(ctx->should_deny_proxy(sock(c.dst), c.is_udp), c.deny) << c.dst << " udp=" << c.is_udp;
  }
  EXPECT_TRUE(capture.contains("dst_is_local_tw_ip=true"));
}

// The registry is reached through free functions and not through the context, so its counts
// outlive `ctx`. The test releases as often as it registers, which leaves the port unprotected for
// tests that run later in the same process.
TEST(GlobalCtxAddresses, ProtectedPortsAreCountedPerRegistrationAndGuardOnlyTcp) {
  auto ctx = make("");
  const auto portal = sock("127.0.0.1:15888");
  // Baseline: with no listener and no registration, nothing refuses this destination.
  EXPECT_FALSE(ctx->should_deny_proxy(portal, false));
  register_protected_port(15888);
  register_protected_port(15888);
  EXPECT_TRUE(ctx->should_deny_proxy(portal, false));
  EXPECT_FALSE(ctx->should_deny_proxy(portal, true));
  EXPECT_FALSE(ctx->should_deny_proxy(sock("192.0.2.55:15888"), false));
  // Two registrations need two releases: the count goes from 2 to 1 here and the port stays
  // protected, then the second release takes it to 0.
  release_protected_port(15888);
  EXPECT_TRUE(is_protected_port(15888));
  release_protected_port(15888);
  EXPECT_FALSE(is_protected_port(15888));
  EXPECT_FALSE(ctx->should_deny_proxy(portal, false));
  release_protected_port(15888);  // an extra release changes nothing
  // A port that was never registered can be released too, without touching the state of other
  // ports.
  release_protected_port(4);
  EXPECT_FALSE(is_protected_port(15888));
}

// Every IPv4 address iproute2 lists on this host counts as the host's own; addresses of documentation ranges do not.
TEST(GlobalCtxAddresses, HostAddressesAreThoseIproute2Lists) {
  // Prints one address per line, which the getline loop below reads back. Loopback is in the list
  // as well, since no interface is filtered out.
  auto r = velmora::testing::run_python(
      "import json, subprocess\n"
      "for link in json.loads(subprocess.check_output(['ip', '-j', '-4', 'addr'])):\n"
      "    for a in link.get('addr_info', []):\n"
      "        print(a['local'])\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto ctx = make("");
  // Without a listener on this port no address would be refused, and the loop could not tell own
  // addresses from foreign ones.
  ctx->add_running_listener(url("tcp://0.0.0.0:11010"));
  std::size_t seen = 0;
  std::istringstream lines(r.out);
  for (std::string address; std::getline(lines, address);) {
    ++seen;
    EXPECT_TRUE(ctx->should_deny_proxy(sock(address + ":11010"), false)) << address;
  }
  // Guards against an empty listing, with which the loop would pass without having checked
  // anything.
  ASSERT_GT(seen, 0u) << "ip -4 addr listed no address";
  EXPECT_FALSE(ctx->should_deny_proxy(sock("198.51.100.200:11010"), false));
}

}  // namespace
}  // namespace tarnwick::global_ctx

namespace tarnwick::global_ctx {
namespace {

// An absent key selects the built-in servers, whereas an explicit empty list is taken literally
// and leaves none. The IPv6 list is separate: emptying stun_servers still leaves its one built-in
// entry.
TEST(GlobalCtxCollectors, StunListsComeFromTheConfigurationOrTheBuiltIns) {
  auto builtin = make("");
  auto stun = builtin->get_stun_info_collector();
  EXPECT_EQ(stun->stun_servers().size(), 4u);
  EXPECT_EQ(stun->stun_servers_v6().size(), 1u);
  // No public address is known right after creation.
  EXPECT_EQ(stun->get_stun_info().public_ip_size(), 0);
  auto none = make("stun_servers = []\n");
  EXPECT_TRUE(none->get_stun_info_collector()->stun_servers().empty());
  EXPECT_EQ(none->get_stun_info_collector()->stun_servers_v6().size(), 1u);
  // The TCP list has no key: the built-in one whatever the configuration says.
  for (const auto& ctx : {builtin, none}) {
    // The TCP list is read through the concrete collector type, so the cast has to succeed before
    // the lists can be compared.
    auto collector = std::dynamic_pointer_cast<StunInfoCollector>(ctx->get_stun_info_collector());
    ASSERT_NE(collector, nullptr);
    EXPECT_EQ(collector->tcp_stun_servers(), config::builtin_tcp_stun_servers());
  }

  // Taken before the swap, so the inequality below can show that replacing the STUN collector also
  // produces a new IP collector, one bound to the replacement.
  const auto old_ip = none->get_ip_collector();
  auto replacement = std::make_shared<StunInfoCollector>(std::vector<std::string>{"x"}, std::vector<std::string>{},
                                                         std::vector<std::string>{});
  none->replace_stun_info_collector(replacement);
  EXPECT_EQ(none->get_stun_info_collector(), replacement);
  EXPECT_NE(none->get_ip_collector(), old_ip);
  EXPECT_EQ(none->get_ip_collector()->stun(), replacement);
  EXPECT_EQ(none->get_ip_collector()->cached().interface_ipv4s_size(), 0);  // nothing collected yet
}

// The interface addresses are those iproute2 lists: IPv4 of the interfaces that are up and neither loopback nor
// point-to-point (no 127/8, no multicast), IPv6 of every interface (no multicast, link-local or ::1), each family
// followed by the source of its route towards a public address when not listed yet (Python's own connected
// socket; nothing is sent).
TEST(GlobalCtxCollectors, InterfaceAddressesMatchIproute2) {
  // The order of the output matters, because it is compared as one string: IPv4 first, then IPv6,
  // each in iproute2's order with the route source last. A family without a route raises OSError
  // and simply adds nothing.
  auto r = velmora::testing::run_python(
      "import json, socket, subprocess, ipaddress\n"
      "v4, v6 = [], []\n"
      "for link in json.loads(subprocess.check_output(['ip', '-j', 'addr'])):\n"
      "    flags = link.get('flags', [])\n"
      "    physical = 'UP' in flags and 'LOOPBACK' not in flags and 'POINTOPOINT' not in flags\n"
      "    for a in link.get('addr_info', []):\n"
      "        ip = ipaddress.ip_address(a['local'])\n"
      "        if ip.version == 4 and physical and not ip.is_loopback and not ip.is_multicast: v4.append(str(ip))\n"
      "        if ip.version == 6 and not (ip.is_multicast or ip.is_link_local or ip.is_loopback): v6.append(str(ip))\n"
      "for family, target, out in ((socket.AF_INET, '8.8.8.8', v4), (socket.AF_INET6, '2001:4860:4860::8888', v6)):\n"
      "    try:\n"
      "        s = socket.socket(family, socket.SOCK_DGRAM)\n"
      "        s.connect((target, 80))\n"
      "        src = s.getsockname()[0]\n"
      "        if src not in out: out.append(src)\n"
      "    except OSError:\n"
      "        pass\n"
      "print(' '.join(v4 + v6))\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto ctx = make("");
  const auto list = ctx->get_ip_collector()->collect_ip_addrs();
  std::vector<std::string> ours;
  for (const auto& a : list.interface_ipv4s()) ours.push_back(velmora::net::to_string(velmora::net::Ipv4Addr::from_u32(a.addr())));
  for (const auto& a : list.interface_ipv6s()) {
    // Each 32-bit part holds two segments, the high half first: a part of 0x20010db8 gives 0x2001
    // and 0x0db8.
    std::array<std::uint16_t, 8> seg{};
    const std::uint32_t parts[4] = {a.part1(), a.part2(), a.part3(), a.part4()};
    for (int i = 0; i < 4; ++i) {
      seg[2 * i] = static_cast<std::uint16_t>(parts[i] >> 16);
      seg[2 * i + 1] = static_cast<std::uint16_t>(parts[i]);
    }
    ours.push_back(velmora::net::to_string(velmora::net::Ipv6Addr::from_segments(seg)));
  }
  std::string joined;  // in the order listed, like the reference
  for (const auto& o : ours) joined += (joined.empty() ? "" : " ") + o;
  // Python's print ends its output with a newline, hence the one added here. A host without any
  // matching address gives a lone newline on both sides.
  EXPECT_EQ(joined + "\n", r.out);
  // Collecting also fills the cached copy, which a context that has not collected yet reports as
  // empty.
  EXPECT_EQ(ctx->get_ip_collector()->cached().interface_ipv4s_size(), list.interface_ipv4s_size());
}

}  // namespace
}  // namespace tarnwick::global_ctx
