// The direct connector's listener choice and target expansion on the cases that matter: order by protocol,
// wildcard expansion over the reported addresses, the address kinds left out, self-connections, the pass limit.
#include "tarnwick/proto/conversions.hpp"
#include "tarnwick/connector/direct_targets.hpp"

#include "connector_test_support.hpp"

#include <gtest/gtest.h>

namespace tarnwick::connector {
namespace {

namespace asio = boost::asio;

::peer_rpc::GetIpListResponse reply_of(const std::vector<std::string>& listeners, const std::vector<std::string>& v4s,
                                       std::optional<std::string> public_v4, const std::vector<std::string>& v6s,
                                       std::optional<std::string> public_v6) {
  ::peer_rpc::GetIpListResponse r;
  for (const auto& l : listeners) r.add_listeners()->set_url(l);
  for (const auto& a : v4s) *r.add_interface_ipv4s() = proto::ipv4_message(velmora::net::parse_ipv4_addr(a).value());
  if (public_v4) *r.mutable_public_ipv4() = proto::ipv4_message(velmora::net::parse_ipv4_addr(*public_v4).value());
  for (const auto& a : v6s) *r.add_interface_ipv6s() = proto::ipv6_message(velmora::net::parse_ipv6_addr(a).value());
  if (public_v6) *r.mutable_public_ipv6() = proto::ipv6_message(velmora::net::parse_ipv6_addr(*public_v6).value());
  return r;
}

using testing::texts;

tunnel::SocketAddr addr(const std::string& ip, std::uint16_t port) {
  return tunnel::SocketAddr(asio::ip::make_address(ip), port);
}

TEST(DirectTargets, UsableListenersInTheirOrder) {
  // ring, unix, http, https, txt and srv name no address of the peer that this node could dial: left out.
  auto reply = reply_of({"udp://10.0.0.1:1", "tcp://10.0.0.1:2", "ring://x", "unix://10.0.0.1:6/run/s.sock",
                         "http://10.0.0.1:8080/", "https://10.0.0.1:8443/", "txt://h.example:7", "srv://h.example:8",
                         "quic://10.0.0.1", "wg://10.0.0.1:3", "tcp://10.0.0.2", "tcp://[2001:db8::1]:4", "udp://h.example:5", "not a url", "tcp://:1"},
                        {}, std::nullopt, {}, std::nullopt);
  EXPECT_EQ(texts(usable_listeners(reply, true, "tcp")),
            (std::vector<std::string>{"tcp://[2001:db8::1]:4", "tcp://10.0.0.2", "tcp://10.0.0.1:2",
                                      "udp://h.example:5", "udp://10.0.0.1:1", "wg://10.0.0.1:3"}));
  EXPECT_EQ(texts(usable_listeners(reply, false, "udp")),
            // tcp is no longer the default: it shares the lowest priority with wg, later listeners first.
            (std::vector<std::string>{"udp://h.example:5", "udp://10.0.0.1:1", "tcp://10.0.0.2", "wg://10.0.0.1:3",
                                      "tcp://10.0.0.1:2"}));
}

TEST(DirectTargets, WildcardExpansionAndLeftOutAddresses) {
  TargetChecks none;
  auto v4 = reply_of({}, {"10.0.0.2", "192.168.1.5"}, "203.0.113.7", {}, std::nullopt);
  EXPECT_EQ(listener_targets(tunnel::Url::parse("udp://0.0.0.0:11010").value(), addr("0.0.0.0", 11010), v4, {}, none),
            (std::vector<std::string>{"udp://10.0.0.2:11010", "udp://192.168.1.5:11010", "udp://203.0.113.7:11010"}));
  auto twice = reply_of({}, {"203.0.113.7"}, "203.0.113.7", {}, std::nullopt);
  EXPECT_EQ(listener_targets(tunnel::Url::parse("tcp://0.0.0.0").value(), addr("0.0.0.0", 11010), twice, {}, none),
            (std::vector<std::string>{"tcp://203.0.113.7", "tcp://203.0.113.7"}));
  auto v6 = reply_of({}, {}, std::nullopt, {"fe80::1", "fd00::1", "2001:db8::5", "ff02::1", "::1"}, "2001:db8::5");
  EXPECT_EQ(listener_targets(tunnel::Url::parse("tcp://[::]:11010").value(), addr("::", 11010), v6, {}, none),
            (std::vector<std::string>{"tcp://[2001:db8::5]:11010"}));
  for (const auto& [l, a] : std::vector<std::pair<std::string, std::string>>{{"tcp://127.0.0.1:11010", "127.0.0.1"},
                                                                            {"tcp://[::1]:11010", "::1"}}) {
    EXPECT_TRUE(listener_targets(tunnel::Url::parse(l).value(), addr(a, 11010), v4, {}, none).empty()) << l;
  }
  TargetChecks managed;
  managed.is_managed_ipv6 = [](const asio::ip::address_v6& a) { return a.to_string() == "fd7a::9"; };
  EXPECT_TRUE(listener_targets(tunnel::Url::parse("tcp://[fd7a::9]:1").value(), addr("fd7a::9", 1), v4, {}, managed).empty());
}

TEST(DirectTargets, SelfConnectionsOnlyWithAnOwnListenerForWildcards) {
  TargetChecks self;
  self.is_self = [](const tunnel::SocketAddr& a, bool) { return a.address().to_string() == "10.0.0.2"; };
  auto reply = reply_of({}, {"10.0.0.2", "10.0.0.3"}, std::nullopt, {}, std::nullopt);
  auto wildcard = tunnel::Url::parse("tcp://0.0.0.0:11010").value();
  std::vector<velmora::net::Url> running = {velmora::net::Url::parse("tcp://0.0.0.0:11010").value()};
  EXPECT_EQ(listener_targets(wildcard, addr("0.0.0.0", 11010), reply, running, self),
            (std::vector<std::string>{"tcp://10.0.0.3:11010"}));
  // A udp listener on the port is another transport class: no own listener, both tried.
  std::vector<velmora::net::Url> udp_only = {velmora::net::Url::parse("udp://0.0.0.0:11010").value()};
  EXPECT_EQ(listener_targets(wildcard, addr("0.0.0.0", 11010), reply, udp_only, self).size(), 2u);
  EXPECT_TRUE(listener_targets(tunnel::Url::parse("tcp://10.0.0.2:5").value(), addr("10.0.0.2", 5), reply, {}, self).empty());
}

TEST(DirectTargets, OnePassTriesAtMostTheLimit) {
  PassTargets pass;
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("tcp://10.0.0." + std::to_string(i) + ":1");
  EXPECT_EQ(pass.take(std::vector<std::string>(many.begin(), many.begin() + 20)).size(), 20u);
  auto rest = pass.take(many);
  ASSERT_EQ(rest.size(), kMaxTargetsPerPass - 20);
  EXPECT_EQ(rest.front(), many.front());
  EXPECT_TRUE(pass.take({"tcp://10.1.0.1:1"}).empty());
}

}  // namespace
}  // namespace tarnwick::connector
