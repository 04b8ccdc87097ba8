// The UdpHolePunchRpc server as a hostile member meets it: every refused request gets its error and sends nothing,
// and a member's flood is served at its bucket's rate while another member is still served.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "quiet_punch_link.hpp"
#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/udp_hole_punch/hole_punch_connector.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::udp_hole_punch {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using FakeLink = testing::QuietPunchLink;

class PunchServerTest : public ::testing::Test {
 protected:
  PunchServerTest() {
    auto loaded = config::TomlConfigLoader::new_from_str("ipv4 = \"10.144.0.5/24\"\ndhcp = false\n");
    ctx = global_ctx::GlobalCtx::create(std::shared_ptr<config::TomlConfigLoader>(std::move(loaded).value()), clock);
    link = std::make_shared<FakeLink>(ctx);
    auto common = std::make_shared<PunchHoleServerCommon>(
        link, clock, io.get_executor(), [this]() -> asio::awaitable<Outcome<ListenerPtr>> {
          auto l = std::make_unique<UdpHolePunchListener>();
          l->socket = std::make_shared<UdpSocket>(io, UdpEndpoint(asio::ip::address_v4::loopback(), 0));
          l->mapped_addr = UdpEndpoint(asio::ip::make_address("203.0.113.9"), 41000);
          l->last_select_time->store(clock.now());
          l->last_active_time->store(clock.now());
          co_return l;
        });
    server = std::make_shared<UdpHolePunchServer>(common, clock, 1);
  }
  proto::BaseController from(std::uint32_t peer) {
    proto::BaseController c;
    c.from_peer_id = peer;
    return c;
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    return velmora::testing::run_coro(io, std::move(op),
                                      {.after_done = velmora::testing::AfterDone::Stop,
                                       .when_idle = velmora::testing::advance_when_idle(clock)});
  }
  std::size_t pending_datagrams() {
    std::size_t n = 0;
    std::array<std::uint8_t, 64> buf{};
    boost::system::error_code ec;
    target.non_blocking(true);
    for (;;) {
      target.receive(asio::buffer(buf), 0, ec);
      if (ec) break;
      ++n;
    }
    return n;
  }

  velmora::async::ManualClock clock;
  asio::io_context io;
  asio::ip::udp::socket target{io, UdpEndpoint(asio::ip::address_v4::loopback(), 0)};
  std::shared_ptr<global_ctx::GlobalCtx> ctx;
  std::shared_ptr<FakeLink> link;
  std::shared_ptr<UdpHolePunchServer> server;
};

TEST_F(PunchServerTest, HostileConeRequestsGetTheirErrorAndSendNothing) {
  clock.attach(io);
  auto selected = run(server->select_punch_listener(from(2), ::peer_rpc::SelectPunchListenerRequest{}));
  ASSERT_TRUE(selected) << selected.error().message();
  ASSERT_TRUE(selected->has_listener_mapped_addr());
  const auto listener = selected->listener_mapped_addr();
  const std::uint16_t target_port = target.local_endpoint().port();
  auto request = [&](const std::string& ip, std::uint16_t port, std::uint32_t per_batch, std::uint32_t batches) {
    ::peer_rpc::SendPunchPacketConeRequest r;
    *r.mutable_listener_mapped_addr() = listener;
    *r.mutable_dest_addr() = endpoint_message(UdpEndpoint(asio::ip::make_address(ip), port));
    r.set_transaction_id(5);
    r.set_packet_count_per_batch(per_batch);
    r.set_packet_batch_count(batches);
    r.set_packet_interval_ms(10);
    return r;
  };
  struct Case {
    std::string what;
    ::peer_rpc::SendPunchPacketConeRequest request;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"loopback", request("127.0.0.1", target_port, 2, 5), "send_punch_packet_for_cone destination not allowed"},
      {"ssh on loopback", request("127.0.0.1", 22, 2, 5), "send_punch_packet_for_cone destination not allowed"},
      {"unspecified", request("0.0.0.0", target_port, 2, 5), "send_punch_packet_for_cone dest_ip is malformed"},
      {"multicast", request("224.0.0.1", target_port, 2, 5), "send_punch_packet_for_cone dest_ip is malformed"},
      {"broadcast", request("255.255.255.255", target_port, 2, 5), "send_punch_packet_for_cone destination not allowed"},
      {"own overlay", request("10.144.0.5", target_port, 2, 5), "send_punch_packet_for_cone destination not allowed"},
      {"port 0", request("198.51.100.20", 0, 2, 5), "send_punch_packet_for_cone destination not allowed"},
      {"over-limit counts", request("198.51.100.20", 40000, 1000000, 1000000),
       "send_punch_packet_for_cone request over limits"},
  };
  std::uint32_t peer = 100;
  for (const auto& c : cases) {
    auto answer = run(server->send_punch_packet_cone(from(peer++), c.request));
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(answer.error().kind, proto::RpcErrorKind::ExecutionError) << c.what;
    EXPECT_EQ(answer.error().text.rfind(c.error_prefix, 0), 0u) << c.what << ": " << answer.error().text;
  }
  EXPECT_EQ(pending_datagrams(), 0u) << "a refused request sent datagrams";
  EXPECT_EQ(server->refusals(), cases.size());

}

TEST_F(PunchServerTest, HostileSymmetricRequestsGetTheirErrorAndSendNothing) {
  clock.attach(io);
  auto selected = run(server->select_punch_listener(from(2), ::peer_rpc::SelectPunchListenerRequest{}));
  ASSERT_TRUE(selected);
  const auto listener = selected->listener_mapped_addr();
  auto ips = [](std::initializer_list<const char*> list) {
    google::protobuf::RepeatedPtrField<::common::Ipv4Addr> out;
    for (const char* ip : list) out.Add()->set_addr(asio::ip::make_address_v4(ip).to_uint());
    return out;
  };
  auto easy = [&](google::protobuf::RepeatedPtrField<::common::Ipv4Addr> public_ips, std::uint32_t base,
                  std::uint32_t max_ports) {
    ::peer_rpc::SendPunchPacketEasySymRequest r;
    *r.mutable_listener_mapped_addr() = listener;
    *r.mutable_public_ips() = std::move(public_ips);
    r.set_transaction_id(5);
    r.set_base_port_num(base);
    r.set_max_port_num(max_ports);
    r.set_is_incremental(true);
    return r;
  };
  const std::uint16_t port = target.local_endpoint().port();
  struct Case {
    std::string what;
    ::peer_rpc::SendPunchPacketEasySymRequest request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"loopback", easy(ips({"127.0.0.1"}), port - 1, 2), "send_punch_packet_easy_sym destination not allowed"},
      {"unspecified", easy(ips({"0.0.0.0"}), port - 1, 2), "send_punch_packet_easy_sym destination not allowed"},
      {"multicast", easy(ips({"224.0.0.1"}), port - 1, 2), "send_punch_packet_easy_sym destination not allowed"},
      {"broadcast", easy(ips({"255.255.255.255"}), port - 1, 2), "send_punch_packet_easy_sym destination not allowed"},
      {"own overlay", easy(ips({"10.144.0.5"}), port - 1, 2), "send_punch_packet_easy_sym destination not allowed"},
      {"a good address and loopback", easy(ips({"198.51.100.20", "127.0.0.1"}), port - 1, 2),
       "send_punch_packet_easy_sym destination not allowed"},
      {"five addresses",
       easy(ips({"198.51.100.20", "198.51.100.21", "198.51.100.22", "198.51.100.23", "198.51.100.24"}), 1000, 2),
       "send_punch_packet_easy_sym request over limits: 5 public_ips (at most 4)"},
      {"no address", easy(ips({}), 1000, 2), "send_punch_packet_easy_sym got zero len public ip"},
      {"2^32-1 ports", easy(ips({"198.51.100.20"}), 1000, 0xffffffffu), "send_punch_packet_easy_sym invalid port range"},
      {"257 ports", easy(ips({"198.51.100.20"}), 1000, 257), "send_punch_packet_easy_sym invalid port range"},
  };
  std::uint32_t peer = 300;
  for (const auto& c : cases) {
    auto answer = run(server->send_punch_packet_easy_sym(from(peer++), c.request));
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(answer.error().text, c.error) << c.what;
  }
  ::peer_rpc::SendPunchPacketHardSymRequest hard;
  *hard.mutable_listener_mapped_addr() = listener;
  *hard.mutable_public_ips() = ips({"127.0.0.1"});
  hard.set_port_index(0xffffffffu);
  auto refused = run(server->send_punch_packet_hard_sym(from(peer++), hard));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "try_punch_symmetric destination not allowed");
  EXPECT_EQ(pending_datagrams(), 0u) << "a refused request sent datagrams";

  // Both easy symmetric: the initiator's address and predicted port, and the socket count, are checked first.
  auto both = [&](const char* ip, std::uint32_t dst_port, std::uint32_t sockets) {
    ::peer_rpc::SendPunchPacketBothEasySymRequest r;
    r.mutable_public_ip()->set_addr(asio::ip::make_address_v4(ip).to_uint());
    r.set_dst_port_num(dst_port);
    r.set_udp_socket_count(sockets);
    r.set_transaction_id(5);
    r.set_wait_time_ms(5000);
    return r;
  };
  const std::vector<std::pair<::peer_rpc::SendPunchPacketBothEasySymRequest, std::string>> both_cases = {
      {both("127.0.0.1", port, 1), "send_punch_packet_both_easy_sym destination not allowed"},
      {both("255.255.255.255", port, 1), "send_punch_packet_both_easy_sym destination not allowed"},
      {both("10.144.0.5", port, 1), "send_punch_packet_both_easy_sym destination not allowed"},
      {both("198.51.100.20", 0, 1), "send_punch_packet_both_easy_sym destination not allowed"},
      {both("198.51.100.20", 70000, 1), "send_punch_packet_both_easy_sym request over limits: udp_socket_count 1 (at "
                                        "most 64), dst_port_num 70000 (at most 65535)"},
      {both("198.51.100.20", 40000, 1000000), "send_punch_packet_both_easy_sym request over limits: udp_socket_count "
                                              "1000000 (at most 64), dst_port_num 40000 (at most 65535)"},
      {::peer_rpc::SendPunchPacketBothEasySymRequest{}, "public_ip is required"},
  };
  for (const auto& [r, error] : both_cases) {
    auto answer = run(server->send_punch_packet_both_easy_sym(from(peer++), r));
    ASSERT_FALSE(answer) << error;
    EXPECT_EQ(answer.error().text, error);
  }
  EXPECT_EQ(pending_datagrams(), 0u) << "a refused request sent datagrams";

  // While the node's own symmetric punching holds the lock, requests are refused at once.
  auto held = sym_punch_lock(1)->try_lock();
  ASSERT_TRUE(held);
  *hard.mutable_public_ips() = ips({"198.51.100.20"});
  auto busy = run(server->send_punch_packet_hard_sym(from(peer++), hard));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text, "sym punch lock is busy");
}

TEST_F(PunchServerTest, AFloodIsServedAtTheBucketRateAndOthersStillGetTheirs) {
  clock.attach(io);
  int served = 0;
  int limited = 0;
  for (int i = 0; i < 200; ++i) {
    auto answer = run(server->select_punch_listener(from(9), ::peer_rpc::SelectPunchListenerRequest{}));
    if (answer) {
      ++served;
    } else if (answer.error().text == "punch request rate limited") {
      ++limited;
    }
  }
  EXPECT_EQ(served, 8);
  EXPECT_EQ(limited, 192);
  EXPECT_TRUE(run(server->select_punch_listener(from(10), ::peer_rpc::SelectPunchListenerRequest{})));
  clock.advance(1s);
  EXPECT_TRUE(run(server->select_punch_listener(from(9), ::peer_rpc::SelectPunchListenerRequest{})));
  EXPECT_LE(server->common()->listener_count(), kMaxPunchListeners);
}

}  // namespace
}  // namespace tarnwick::udp_hole_punch
