// DirectConnectorRpc's server side: punch requests checked against a Python UDP listener that builds the expected
// bytes itself, the refused targets, the rate limit, the listener list, the method indexes, and the JSON path.
// The message conversions name ::common types as common::, so they come before the node headers.
#include "tarnwick/proto/conversions.hpp"
#include "tarnwick/peer_rpc_service/direct_connector_rpc.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tarnwick/config/toml_config_loader.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/setup_error.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::peer_rpc_service {
namespace {

using velmora::testing::run_coro;

std::shared_ptr<global_ctx::GlobalCtx> make_ctx(const std::string& toml = "") {
  auto loaded = config::TomlConfigLoader::new_from_str(toml);
  return global_ctx::GlobalCtx::create(std::shared_ptr<config::TomlConfigLoader>(std::move(loaded).value()));
}

::peer_rpc::SendUdpHolePunchPacketRequest punch_request(const std::string& target, std::uint32_t listener_port) {
  ::peer_rpc::SendUdpHolePunchPacketRequest r;
  if (!target.empty()) *r.mutable_connector_addr() = proto::socket_addr_message(velmora::net::parse_socket_addr(target).value());
  r.set_listener_port(listener_port);
  return r;
}

struct Capture {
  std::string expected;
  std::vector<std::string> got;
  std::vector<double> at;
};

Capture punch_through_python(const std::string& family, const std::string& target_ip, int target_port,
                             const std::string& target_text) {
  velmora::testing::TempDir dir;
  auto port_file = (dir.path() / "port").string();
  auto out_file = (dir.path() / "out.json").string();
  auto script = (velmora::testing::component_dir() / "tests/oracles/punch_listener.py").string();
  velmora::testing::BackgroundProcess listener(
      {velmora::testing::debian_python(), script, family, port_file, target_ip, std::to_string(target_port)}, {},
      out_file);
  for (int i = 0; i < 500 && !std::filesystem::exists(port_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!std::filesystem::exists(port_file)) throw velmora::testing::TestSetupError("the Python listener did not start");
  std::uint32_t port = 0;
  std::ifstream(port_file) >> port;
  DirectConnectorRpcHandler handler(make_ctx());
  auto r = run_coro(handler.send_udp_hole_punch_packet({}, punch_request(target_text, port)));
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  for (int i = 0; i < 600 && listener.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(out_file);
  auto json = nlohmann::json::parse(in);
  Capture c;
  c.expected = json["expected"];
  for (const auto& g : json["got"]) {
    c.got.push_back(g["hex"]);
    c.at.push_back(g["at"]);
  }
  return c;
}

TEST(DirectConnectorRpc, PunchRequestsReachTheListenerWithTheirBytes) {
  struct Case {
    std::string family, ip;
    int port;
    std::string text;
    std::size_t bytes;
  };
  for (const auto& c : std::vector<Case>{{"4", "203.0.113.5", 4000, "203.0.113.5:4000", 14},
                                         {"6", "2001:db8::5", 40001, "[2001:db8::5]:40001", 26}}) {
    SCOPED_TRACE(c.text);
    auto capture = punch_through_python(c.family, c.ip, c.port, c.text);
    ASSERT_EQ(capture.got.size(), 3u);
    for (const auto& g : capture.got) {
      EXPECT_EQ(g, capture.expected);
      EXPECT_EQ(g.size(), c.bytes * 2);
    }
    // 30 ms apart (a little less is the two clocks' reading slack).
    EXPECT_GE(capture.at[1] - capture.at[0], 0.028);
    EXPECT_GE(capture.at[2] - capture.at[1], 0.028);
  }
}

TEST(DirectConnectorRpc, RefusedTargetsAndMissingAddress) {
  DirectConnectorRpcHandler handler(make_ctx());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "connector_addr is required"},
      {"127.0.0.1:9", "invalid hole punch target 127.0.0.1:9"},
      {"0.0.0.0:0", "invalid hole punch target 0.0.0.0:0"},
      {"[::]:5", "invalid hole punch target [::]:5"},
      {"224.0.0.1:5", "invalid hole punch target 224.0.0.1:5"},
      {"255.255.255.255:5", "invalid hole punch target 255.255.255.255:5"},
      {"[::ffff:127.0.0.1]:5", "invalid hole punch target [::ffff:127.0.0.1]:5"},
      {"[ff02::1]:5", "invalid hole punch target [ff02::1]:5"},
      {"[::1]:5", "invalid hole punch target [::1]:5"},
  };
  for (const auto& [target, text] : cases) {
    auto r = run_coro(handler.send_udp_hole_punch_packet({}, punch_request(target, 9)));
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().message(), "Execution error: " + text) << target;
  }
  // An address message with neither family set is 0.0.0.0 port 0.
  ::peer_rpc::SendUdpHolePunchPacketRequest empty_addr;
  empty_addr.mutable_connector_addr();
  auto r = run_coro(handler.send_udp_hole_punch_packet({}, empty_addr));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("invalid hole punch target 0.0.0.0:0"), std::string::npos);
}

TEST(DirectConnectorRpc, RequestsTowardOneTargetAreRateLimited) {
  DirectConnectorRpcHandler handler(make_ctx(), nullptr, HolePunchLimits{2, std::chrono::seconds(60)});
  // Port 9 on loopback: nothing listens, the datagrams are dropped there.
  EXPECT_TRUE(run_coro(handler.send_udp_hole_punch_packet({}, punch_request("198.51.100.7:4000", 9))));
  EXPECT_TRUE(run_coro(handler.send_udp_hole_punch_packet({}, punch_request("198.51.100.7:4001", 9))));
  auto third = run_coro(handler.send_udp_hole_punch_packet({}, punch_request("198.51.100.7:4002", 9)));
  ASSERT_FALSE(third);
  EXPECT_NE(third.error().message().find("too many hole punch requests toward 198.51.100.7"), std::string::npos);
  EXPECT_TRUE(run_coro(handler.send_udp_hole_punch_packet({}, punch_request("198.51.100.8:4000", 9))));
}

TEST(DirectConnectorRpc, IpListNamesMappedThenRunningListenersAndIndexesAreChecked) {
  auto ctx = make_ctx("mapped_listeners = [\"tcp://203.0.113.9:11010\"]\n");
  ctx->add_running_listener(velmora::net::Url::parse("udp://0.0.0.0:11010").value());
  ctx->add_running_listener(velmora::net::Url::parse("tcp://[::]:11010").value());
  auto handler = std::make_shared<DirectConnectorRpcHandler>(ctx);
  auto reply = run_coro(handler->get_ip_list({}, {}));
  ASSERT_TRUE(reply);
  std::vector<std::string> urls;
  for (const auto& l : reply->listeners()) urls.push_back(l.url());
  EXPECT_EQ(urls, (std::vector<std::string>{"tcp://203.0.113.9:11010", "udp://0.0.0.0:11010", "tcp://[::]:11010"}));
  ::peer_rpc::DirectConnectorRpcServer server(handler);
  for (std::uint8_t index : {0, 3}) {
    auto r = run_coro(server.call({}, index, ""));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Invalid method index: " + std::to_string(index) + ", service: DirectConnectorRpc");
  }
  EXPECT_TRUE(run_coro(server.call({}, 1, "")));
}

// The JSON path: the method by its name or its proto name (case kept), a request as an object or an array of the
// field values, a missing required field named in the "json error: " text, the method's own error unchanged.
TEST(DirectConnectorRpc, JsonCallsByNameAndTheirRequests) {
  DirectConnectorRpcHandler handler(make_ctx());
  auto full = proto::to_json(punch_request("198.51.100.7:4000", 9)).value();
  auto address_only = full;
  address_only.erase("listener_port");
  struct Case {
    std::string method;
    proto::Json request;
    std::string error;  // "" when the call succeeds
  };
  const std::vector<Case> cases = {
      {"get_ip_list", proto::Json::object(), ""},
      {"GetIpList", proto::Json::object({{"ignored", 1}}), ""},
      {"get_ip_list", proto::Json::array(), ""},
      {"getIpList", proto::Json::object(), "Invalid method index: 0, service: getIpList"},
      {"get_ip_list", "text", "json error: "},
      {"send_udp_hole_punch_packet", address_only, "json error: missing field `listener_port`"},
      {"SendUdpHolePunchPacket", proto::Json::object({{"listener_port", 9}}), "Execution error: connector_addr is required"},
      {"send_udp_hole_punch_packet", full, ""},
      {"send_udp_hole_punch_packet", proto::Json::array({full["connector_addr"], 9}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.request.dump());
    auto r = run_coro(handler.json_call({}, c.method, c.request));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
}

class FixedStun final : public global_ctx::StunInfoCollectorTrait {
 public:
  explicit FixedStun(std::vector<std::string> ips) : ips_(std::move(ips)) {}
  ::common::StunInfo get_stun_info() const override {
    ::common::StunInfo info;
    for (const auto& ip : ips_) info.add_public_ip(ip);
    return info;
  }
  void set_stun_servers(std::vector<std::string>) override {}
  void set_stun_servers_v6(std::vector<std::string>) override {}
  std::vector<std::string> stun_servers() const override { return {}; }
  std::vector<std::string> stun_servers_v6() const override { return {}; }

 private:
  std::vector<std::string> ips_;
};

// The instance's collectors as the reply's address source: the STUN collector's last public address of each
// family (texts that are no address skipped), and a public IPv6 address the overlay itself manages left out.
TEST(DirectConnectorRpc, PublicAddressesComeFromTheStunCollector) {
  struct Case {
    std::vector<std::string> ips;
    std::string own_ipv6;  // the node's virtual IPv6, empty: none
    std::string v4, v6;    // expected, empty: absent
  };
  const Case cases[] = {
      {{"198.51.100.4", "junk", "2001:db8::9", "198.51.100.5"}, "", "198.51.100.5", "2001:db8::9"},
      {{}, "", "", ""},
      {{"2001:db8::9"}, "2001:db8::9/64", "", ""},
  };
  for (const auto& c : cases) {
    auto ctx = make_ctx();
    ctx->replace_stun_info_collector(std::make_shared<FixedStun>(c.ips));
    if (!c.own_ipv6.empty()) ctx->set_ipv6(velmora::net::parse_ipv6_inet(c.own_ipv6).value());
    DirectConnectorRpcHandler handler(ctx, std::make_shared<CollectorIpSource>(ctx));
    auto reply = run_coro(handler.get_ip_list({}, {}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->has_public_ipv4() ? velmora::net::to_string(proto::to_address(reply->public_ipv4())) : "", c.v4);
    EXPECT_EQ(reply->has_public_ipv6() ? velmora::net::to_string(proto::to_address(reply->public_ipv6())) : "", c.v6);
  }
}

}  // namespace
}  // namespace tarnwick::peer_rpc_service
