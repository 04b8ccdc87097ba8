// The UDP listener against a peer written with Python's standard library (tests/oracles/udp_peer.py): the wire
// bytes of SACKs, short and replayed SYNs, data from the wrong source or with the wrong conn_id, local hole-punch
// requests from loopback addresses of both families, STUN answers read by the peer's own parser, and a segmented
// send of six datagrams (which a coalescing receiver gets as one message) read as the six. And the
// connector against a listener written the same way (tests/oracles/udp_burst_peer.py): a burst of packets reaches
// it as exactly the datagrams a send per packet gives, whether or not the sender batches or segments them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include "tarnwick/tunnel/udp_connector.hpp"
#include "tarnwick/tunnel/udp_header.hpp"
#include "tarnwick/tunnel/udp_listener.hpp"
#include "udp_test_support.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/select.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::tunnel {
namespace {

using nlohmann::json;

TEST(UdpInterop, PythonPeer) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  UdpTunnelListener v4(Url::parse("udp://127.0.0.1:0").value());
  UdpTunnelListener v6(Url::parse("udp://[::1]:0").value());
  // Filled on the io thread; read after it has stopped.
  std::vector<TunnelPtr> tunnels;
  std::vector<std::string> received;
  std::promise<void> listening;
  std::promise<void> last_arrived;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await v4.listen());
        EXPECT_TRUE(co_await v6.listen());
        listening.set_value();
        for (;;) {
          auto t = co_await v4.accept();
          if (!t) co_return;
          auto [reader, writer] = t.value()->split();
          tunnels.push_back(std::move(t).value());
          asio::co_spawn(
              io,
              [&received, &last_arrived, r = std::move(reader), w = std::move(writer)]() mutable
              -> asio::awaitable<void> {
                while (auto item = co_await r->next()) {
                  if (!*item) continue;
                  received.push_back(testing::payload_text(item->value()));
                  if (received.back() == "last") last_arrived.set_value();
                }
              },
              asio::detached);
        }
      },
      asio::detached);
  std::thread runner([&] { io.run(); });
  struct StopOnExit {
    asio::io_context& io;
    std::thread& runner;
    ~StopOnExit() {
      io.stop();
      if (runner.joinable()) runner.join();
    }
  } stop_on_exit{io, runner};
  // The listeners bind on the io thread.
  ASSERT_EQ(listening.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto v4_port = std::to_string(v4.socket()->local_endpoint().port());
  const auto v6_port = std::to_string(v6.socket()->local_endpoint().port());
  auto r = velmora::testing::run_oracle("udp_peer.py", {v4_port, v6_port});
  // The peer's last datagram has reached the reader (its sends are done when the script ends).
  const bool last = last_arrived.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  work.reset();
  io.stop();
  runner.join();  // from here on the io thread's state can be read
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(last);
  const json out = json::parse(r.out);

  EXPECT_EQ(out["sack"], "0403020102000800" "1122334455667788");
  EXPECT_EQ(out["short_syn_answered"], false);
  EXPECT_EQ(out["replayed_sack"], out["sack"]);
  EXPECT_EQ(tunnels.size(), 1u);  // the replay made no second tunnel
  EXPECT_EQ(out["segmented_sent"], true);
  EXPECT_EQ(received, (std::vector<std::string>{"after replay", "seg-00", "seg-01", "seg-02", "seg-03", "seg-04", "s5",
                                                "last"}));

  const json& punches = out["punches"];
  for (const char* served : {"v4 from 127.0.0.1", "v4 from 127.8.9.10"}) {
    ASSERT_FALSE(punches[served].is_null()) << served;
    EXPECT_EQ(punches[served]["len"], 40);
    EXPECT_EQ(punches[served]["header"], "0100000005002000");  // conn_id 1, HolePunch, len 32
    EXPECT_EQ(punches[served]["from_port"], std::stoi(v4_port));
  }
  ASSERT_FALSE(punches["v6 from ::1"].is_null());
  EXPECT_EQ(punches["v6 from ::1"]["len"], 40);
  EXPECT_EQ(punches["v6 from ::1"]["from_port"], std::stoi(v6_port));
  EXPECT_TRUE(punches["v4 from ::1"].is_null());
  EXPECT_TRUE(punches["v6 from 127.0.0.1"].is_null());

  const json& stun = out["stun"];
  ASSERT_FALSE(stun.is_null());
  EXPECT_EQ(stun["type"], 0x0101);
  EXPECT_EQ(stun["tid_ok"], true);
  EXPECT_EQ(stun["attrs"], json::array({0x0020}));
  EXPECT_EQ(stun["mapped"], out["stun_client"]);
  EXPECT_EQ(stun["from_port"], std::stoi(v4_port));
  ASSERT_FALSE(out["stun_change_port"].is_null());
  EXPECT_NE(out["stun_change_port"]["from_port"], std::stoi(v4_port));
  EXPECT_EQ(out["stun_change_port"]["mapped"], out["stun_client"]);
  EXPECT_EQ(out["unmarked_answered"], false);
  EXPECT_EQ(v4.drop_counts().get(UdpDropReason::WrongConnId), 1u);
  EXPECT_EQ(v4.drop_counts().get(UdpDropReason::NoConnection), 1u);
}

TEST(UdpInterop, ConnectorBurstReachesAPythonListenerAsTheSameDatagrams) {
  using testing::data_packet;
  using testing::payload_text;
  // Runs of equal sizes longer than one segmented message holds, shorter and longer ones between them, empty ones.
  std::vector<std::string> payloads;
  for (int i = 0; i < 45; ++i) payloads.emplace_back(1400, static_cast<char>('a' + i % 26));
  for (std::size_t size : {1400, 700, 1400, 1400, 0, 0, 33, 1400}) payloads.emplace_back(size, 'z');
  payloads[3][0] = '!';  // one packet differs inside a run of equal sizes

  velmora::testing::TempDir dir;
  const auto port_file = dir / "port";
  auto peer = std::async(std::launch::async, [&] {
    return velmora::testing::run_oracle("udp_burst_peer.py", {port_file.string(), std::to_string(payloads.size())});
  });
  std::string port;
  for (int i = 0; i < 1000 && port.empty(); ++i) {
    if (std::filesystem::exists(port_file)) port = velmora::testing::read_file(port_file);
    if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(port.empty()) << "the Python listener did not start";

  asio::io_context io;
  auto received = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::vector<std::string>> {
        UdpTunnelConnector connector(Url::parse("udp://127.0.0.1:" + port).value());
        auto tunnel = co_await connector.connect();
        if (!tunnel) co_return std::vector<std::string>{"connect failed: " + tunnel.error().debug()};
        auto [reader, writer] = tunnel.value()->split();
        for (const auto& text : payloads) {
          auto ready = co_await writer->wait_ready();
          if (!ready || !writer->push(data_packet(text))) co_return std::vector<std::string>{"push failed"};
        }
        (void)co_await writer->flush();
        // The peer answers once it has every datagram.
        auto& clock = velmora::async::real_clock();
        const auto limit = std::chrono::seconds(20);
        auto first = reader->next();
        auto next = co_await velmora::async::timeout(clock, limit, std::move(first));
        std::vector<std::string> texts;
        if (next && next.value() && *next.value()) texts.push_back(payload_text(next.value()->value()));
        co_return texts;
      },
      asio::use_future);
  io.run();
  auto r = peer.get();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(received.get(), std::vector<std::string>{"from peer"});  // the stranger's datagram was not taken

  const json out = json::parse(r.out);
  const auto& datagrams = out["datagrams"];
  ASSERT_EQ(datagrams.size(), payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    ZCPacket expected = data_packet(payloads[i]).convert_type(ZCPacketType::UDP);
    const auto body = expected.bytes().subspan(kUdpHeaderSize);
    const auto& d = datagrams[i];
    EXPECT_EQ(d["len"], expected.size()) << i;
    EXPECT_EQ(d["conn_id"], out["conn_id"]) << i;
    EXPECT_EQ(d["msg_type"], 3) << i;
    EXPECT_EQ(d["header_len"], body.size()) << i;
    EXPECT_EQ(d["body"], velmora::to_hex(body)) << i;
    EXPECT_EQ(d["from_port"], out["connector_port"]) << i;
  }
}

}  // namespace
}  // namespace tarnwick::tunnel
