// The records of the instance event log, per event.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tarnwick/instance_manager/event_log.hpp"
#include "velmora/async/broadcast.hpp"
#include "velmora/log/capture.hpp"

namespace tarnwick::instance_manager {
namespace {

using namespace global_ctx::event;
using velmora::log::Level;

velmora::net::Url url(std::string_view t) { return velmora::net::Url::parse(t).value(); }

TEST(EventLog, EachEventGivesItsRecord) {
  const auto id = common::Uuid::parse("6fa5b2c1-8c0d-4a6e-9a77-2d1b0f3e4c5a").value();
  const std::string p = "[6fa5b2c1-8c0d-4a6e-9a77-2d1b0f3e4c5a] ";
  ::common::PortForwardConfigPb udp_forward;
  udp_forward.mutable_bind_addr()->mutable_ipv4()->set_addr(0x7F000001);
  udp_forward.mutable_bind_addr()->set_port(53);
  udp_forward.mutable_dst_addr()->set_port(9);
  udp_forward.set_socket_type(::common::SocketType::UDP);
  ::common::PortForwardConfigPb tcp_forward = udp_forward;
  tcp_forward.set_socket_type(::common::SocketType(7));
  struct Case {
    global_ctx::GlobalCtxEvent event;
    Level level;
    std::string target, message;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const std::vector<Case> cases = {
      {PeerAdded{7}, Level::Info, "CORE::INSTANCE", "new peer added", {{"peer_id", "7"}}},
      {ListenerAdded{url("tcp://0.0.0.0:11010")}, Level::Info, "CORE::INSTANCE", "new listener added",
       {{"listener", "tcp://0.0.0.0:11010"}}},
      {ListenerAddFailed{url("udp://0.0.0.0:1"), "busy"}, Level::Warn, "CORE::INSTANCE", "listener add failed",
       {{"listener", "udp://0.0.0.0:1"}, {"msg", "busy"}}},
      {ConnectionError{"l", "r", "e"}, Level::Info, "CORE::INSTANCE::CONNECTION", "connection error",
       {{"local", "l"}, {"remote", "r"}, {"err", "e"}}},
      {DhcpIpv4Changed{std::nullopt, velmora::net::parse_ipv4_inet("10.0.0.2/24").value()}, Level::Info, "CORE::INSTANCE",
       "dhcp ip changed", {{"old", "None"}, {"new", "Some(10.0.0.2/24)"}}},
      {ProxyCidrsUpdated{{velmora::net::parse_ipv4_network("10.1.0.0/16").value()}, {}}, Level::Info, "CORE::INSTANCE",
       "proxy CIDRs updated", {{"added", "[10.1.0.0/16]"}, {"removed", "[]"}}},
      {PortForwardAdded{udp_forward}, Level::Info, "CORE::INSTANCE", "port forward added",
       {{"local", "127.0.0.1:53"}, {"remote", "0.0.0.0:0"}, {"proto", "UDP"}}},
      {PortForwardAdded{tcp_forward}, Level::Info, "CORE::INSTANCE", "port forward added",
       {{"local", "127.0.0.1:53"}, {"remote", "0.0.0.0:0"}, {"proto", "TCP"}}},
      {UdpBroadcastRelayStartResult{"pcap", "denied"}, Level::Warn, "CORE::INSTANCE",
       "UDP broadcast relay start failed", {{"capture_backend", "Some(\"pcap\")"}, {"error", "denied"}}},
      {UdpBroadcastRelayStartResult{std::nullopt, std::nullopt}, Level::Info, "CORE::INSTANCE",
       "UDP broadcast relay started", {{"capture_backend", "None"}}},
      {CredentialChanged{}, Level::Info, "CORE::INSTANCE", "credential changed", {}},
  };
  for (const auto& c : cases) {
    velmora::log::ScopedLogCapture capture;
    log_instance_event(id, c.event);
    ASSERT_EQ(capture.records().size(), 1u) << c.message;
    const auto records = capture.records();
    const auto& r = records[0];
    EXPECT_EQ(r.level, c.level) << c.message;
    EXPECT_EQ(r.target, c.target) << c.message;
    EXPECT_EQ(r.message, p + c.message);
    ASSERT_EQ(r.fields.size(), c.fields.size()) << c.message;
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
      EXPECT_EQ(r.fields[i].name, c.fields[i].first) << c.message;
      EXPECT_EQ(r.fields[i].value, c.fields[i].second) << c.message;
    }
  }
  velmora::log::ScopedLogCapture capture;
  log_instance_event(id, ListenerAdded{url("ring://6fa5b2c1-8c0d-4a6e-9a77-2d1b0f3e4c5a")});
  EXPECT_TRUE(capture.records().empty());
}

TEST(EventLog, ConfigPatchedKeepsGroupSecretsOut) {
  ::api::config::InstanceConfigPatch patch;
  auto* group = patch.mutable_acl()->mutable_acl()->mutable_acl_v1()->mutable_group()->add_declares();
  group->set_group_name("ops");
  group->set_group_secret("hunter2");
  velmora::log::ScopedLogCapture capture;
  log_instance_event(common::Uuid{}, ConfigPatched{patch});
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].field("patch").find("hunter2"), std::string::npos);
  EXPECT_NE(capture.records()[0].field("patch").find("ops"), std::string::npos);
}

// The event log task over a channel of the test's own: a burst beyond the channel's 16 places is lost without a
// record and the task goes on with the events sent after it took a fresh subscription; when the channel closes the
// task ends by itself, and so it does when no fresh subscription can be had after a loss.
TEST(EventLog, TheTaskResumesAfterABurstAndEndsWhenTheChannelCloses) {
  const auto id = common::Uuid::parse("6fa5b2c1-8c0d-4a6e-9a77-2d1b0f3e4c5a").value();
  const std::string added = "[6fa5b2c1-8c0d-4a6e-9a77-2d1b0f3e4c5a] new peer added";
  const auto logged_peers = [&](const velmora::log::ScopedLogCapture& capture) {
    std::vector<std::string> peers;
    for (const auto& r : capture.records()) {
      if (r.message == added) peers.push_back(r.field("peer_id"));
    }
    return peers;
  };
  struct Case {
    std::string name;
    bool fresh_subscription;  // what the task gets when it asks for one after a loss
  };
  for (const Case& c : std::vector<Case>{{"resubscribed", true}, {"nothing to resubscribe", false}}) {
    velmora::log::ScopedLogCapture capture;
    boost::asio::io_context io;
    auto [sender, first] = velmora::async::broadcast<global_ctx::GlobalCtxEvent>(16);
    std::optional<velmora::async::BroadcastSender<global_ctx::GlobalCtxEvent>> bus(std::move(sender));
    int resubscribed = 0;
    auto task = handle_event(io.get_executor(), id, std::move(first),
                             [&]() -> std::optional<global_ctx::EventReceiver> {
                               ++resubscribed;
                               if (!c.fresh_subscription) return std::nullopt;
                               return bus->subscribe();
                             });
    io.poll();
    EXPECT_EQ(logged_peers(capture), std::vector<std::string>{}) << c.name;
    ASSERT_TRUE(bus->send(PeerAdded{1}));
    io.restart();
    io.poll();
    EXPECT_EQ(logged_peers(capture), std::vector<std::string>{"1"}) << c.name;
    for (std::uint32_t peer = 100; peer < 120; ++peer) ASSERT_TRUE(bus->send(PeerAdded{peer}));  // 20 at once
    io.restart();
    io.poll();
    EXPECT_EQ(resubscribed, 1) << c.name;
    EXPECT_EQ(logged_peers(capture), std::vector<std::string>{"1"}) << c.name;
    if (!c.fresh_subscription) {
      EXPECT_TRUE(task.is_finished()) << c.name;
      continue;
    }
    EXPECT_FALSE(task.is_finished()) << c.name;
    ASSERT_TRUE(bus->send(PeerAdded{2}));
    ASSERT_TRUE(bus->send(PeerAdded{3}));
    io.restart();
    io.poll();
    EXPECT_EQ(logged_peers(capture), (std::vector<std::string>{"1", "2", "3"})) << c.name;
    EXPECT_FALSE(task.is_finished()) << c.name;
    bus.reset();
    io.restart();
    io.poll();
    EXPECT_TRUE(task.is_finished()) << c.name;
    EXPECT_EQ(resubscribed, 1) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::instance_manager
