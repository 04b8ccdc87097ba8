// The UDP tunnel between two network namespaces joined by a veth pair. Every socket is made inside its namespace
// (a socket keeps the namespace it was made in), then everything runs on the test's own io_context, so the runs
// are deterministic: paced traffic both ways, an nftables rule that drops the SACKs, a burst of SYNs, a SYN that
// finds the listener's send buffer full, a SACK and a STUN answer a packet filter refuses, a local hole-punch
// request from a non-loopback address, and sends that find no route or a refusing packet filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <numeric>
#include <regex>

#include "tarnwick/stun/stun_codec.hpp"
#include "tarnwick/stun/transaction_marker.hpp"
#include "tarnwick/tunnel/ring.hpp"
#include "tarnwick/tunnel/socket_setup.hpp"
#include "tarnwick/tunnel/udp_connection.hpp"
#include "tarnwick/tunnel/udp_connector.hpp"
#include "tarnwick/tunnel/udp_header.hpp"
#include "tarnwick/tunnel/udp_listener.hpp"
#include "udp_test_support.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/netns.hpp"

namespace tarnwick::tunnel {
namespace {

using namespace testing;

struct Lab {
  velmora::testing::NetLab lab;
  velmora::testing::NetNs& a = lab.add_namespace("uda");
  velmora::testing::NetNs& b = lab.add_namespace("udb");
  asio::io_context io{1};  // made for one thread, as an instance's: the receive loops wait for readiness themselves
  velmora::async::ManualClock clock;
  Lab() {
    lab.add_veth(a, "veth-a", b, "veth-b");
    lab.add_address(a, "veth-a", "10.78.0.1/24");
    lab.add_address(b, "veth-b", "10.78.0.2/24");
    clock.attach(io);
  }
  ~Lab() {
    settle(io);
    clock.detach(io);
  }
  // A UDP socket bound inside `ns` with the node's socket policy.
  UdpSocketPtr socket_in(velmora::testing::NetNs& ns, const std::string& ip) {
    return ns.in([&] {
      auto bound = bind_udp_socket(io.get_executor(), UdpEndpoint(asio::ip::make_address(ip), 0),
                                   DeviceChoice::automatic(), true);
      if (!bound) throw std::runtime_error("bind in " + ns.name() + ": " + bound.error().message());
      return std::make_shared<UdpSocket>(std::move(bound).value());
    });
  }
  // A listener on 10.78.0.2 in namespace b, listening.
  std::unique_ptr<UdpTunnelListener> listener() {
    auto l = std::make_unique<UdpTunnelListener>(Url::parse("udp://10.78.0.2:0").value(), clock);
    l->set_socket(socket_in(b, "10.78.0.2"));
    auto listened = start(io, l->listen());
    settle(io);
    EXPECT_TRUE(listened.done() && listened.take());
    return l;
  }
  Spawned<TunnelResult<TunnelPtr>> connect(const UdpTunnelListener& l, UdpTunnelConnector& connector) {
    return start(io, connector.connect_with_socket(socket_in(a, "10.78.0.1"), l.socket()->local_endpoint()));
  }
};

Url url_of(const UdpTunnelListener& l) {
  return Url::parse("udp://10.78.0.2:" + std::to_string(l.socket()->local_endpoint().port())).value();
}

// Packet i of a run: its number in the payload, then a pattern that depends on it (1400 bytes in all).
ZCPacket numbered(std::uint32_t i) {
  std::string payload(1400, static_cast<char>('a' + i % 26));
  std::memcpy(payload.data(), &i, sizeof i);
  return data_packet(payload);
}

bool is_numbered(const ZCPacket& p, std::uint32_t i) {
  auto payload = p.payload();
  if (payload.size() != 1400) return false;
  std::uint32_t n;
  std::memcpy(&n, payload.data(), sizeof n);
  return n == i && std::all_of(payload.begin() + 4, payload.end(),
                               [&](std::uint8_t c) { return c == static_cast<std::uint8_t>('a' + i % 26); });
}

TEST(UdpNetns, TenThousandPacedPacketsEachWayArriveIntactAndInOrder) {
  Lab lab;
  auto listener = lab.listener();
  UdpTunnelConnector connector(url_of(*listener), lab.clock);
  auto connected = lab.connect(*listener, connector);
  auto accepted = start(lab.io, listener->accept());
  settle(lab.io);
  ASSERT_TRUE(connected.done() && accepted.done());
  auto client = connected.take();
  auto server = accepted.take();
  ASSERT_TRUE(client && server);
  auto [c_reader, c_writer] = client.value()->split();
  auto [s_reader, s_writer] = server.value()->split();

  constexpr std::uint32_t kPackets = 10000;
  constexpr std::uint32_t kWindow = 64;  // in flight per direction, well inside the sockets' buffers
  std::uint32_t up_ok = 0, down_ok = 0, up_seen = 0, down_seen = 0;
  for (std::uint32_t sent = 0; sent < kPackets; sent += kWindow) {
    for (std::uint32_t i = sent; i < std::min(kPackets, sent + kWindow); ++i) {
      ASSERT_TRUE(c_writer->push(numbered(i)));
      ASSERT_TRUE(s_writer->push(numbered(i)));
    }
    settle(lab.io);
    while (auto p = s_reader->try_next()) up_ok += is_numbered(*p, up_seen++);
    while (auto p = c_reader->try_next()) down_ok += is_numbered(*p, down_seen++);
  }
  EXPECT_EQ(up_seen, kPackets);
  EXPECT_EQ(down_seen, kPackets);
  EXPECT_EQ(up_ok, kPackets);
  EXPECT_EQ(down_ok, kPackets);
  EXPECT_EQ(listener->drop_counts().total(), 0u);
  EXPECT_EQ(connector.last_connection_drops()->snapshot().total(), 0u);
}

// Below an MTU of 1280 a 1400-byte packet's datagram needs fragments, which a segmented send cannot make: the kernel
// refuses it and the same datagrams go out one by one, fragmented, and arrive whole.
TEST(UdpNetns, DatagramsBeyondTheMtuGoOutOneByOneAndArriveWhole) {
  Lab lab;
  lab.a.command({"ip", "link", "set", "veth-a", "mtu", "1280"});
  lab.b.command({"ip", "link", "set", "veth-b", "mtu", "1280"});
  auto listener = lab.listener();
  UdpTunnelConnector connector(url_of(*listener), lab.clock);
  auto connected = lab.connect(*listener, connector);
  auto accepted = start(lab.io, listener->accept());
  settle(lab.io);
  ASSERT_TRUE(connected.done() && accepted.done());
  auto client = connected.take();
  auto server = accepted.take();
  ASSERT_TRUE(client && server);
  auto [c_reader, c_writer] = client.value()->split();
  auto [s_reader, s_writer] = server.value()->split();

  std::uint32_t up_ok = 0, down_ok = 0, up_seen = 0, down_seen = 0;
  for (std::uint32_t sent = 0; sent < 256; sent += 32) {
    for (std::uint32_t i = sent; i < sent + 32; ++i) {
      ASSERT_TRUE(c_writer->push(numbered(i)));
      ASSERT_TRUE(s_writer->push(numbered(i)));
    }
    settle(lab.io);
    while (auto p = s_reader->try_next()) up_ok += is_numbered(*p, up_seen++);
    while (auto p = c_reader->try_next()) down_ok += is_numbered(*p, down_seen++);
  }
  EXPECT_EQ(up_ok, 256u);
  EXPECT_EQ(down_ok, 256u);
  EXPECT_EQ(up_seen, 256u);
  EXPECT_EQ(down_seen, 256u);
  EXPECT_EQ(listener->drop_counts().total(), 0u);
  EXPECT_EQ(connector.last_connection_drops()->snapshot().total(), 0u);
}

TEST(UdpNetns, DroppedSacksGiveTimeoutAfterThreeSecondsWithOneSyn) {
  Lab lab;
  auto listener = lab.listener();
  const std::string port = std::to_string(listener->socket()->local_endpoint().port());
  // In namespace a: drop every SACK (byte 4 of the UDP payload is 2) from the listener, count the SYNs to it.
  velmora::testing::ProcessOptions rules;
  rules.stdin_text = "table inet sackdrop {\n"
                     "  chain in { type filter hook input priority 0; udp sport " + port +
                     " @th,96,8 2 drop; }\n"
                     "  chain out { type filter hook output priority 0; udp dport " + port +
                     " @th,96,8 1 counter; }\n"
                     "}\n";
  auto loaded = lab.a.run({"nft", "-f", "-"}, rules);
  ASSERT_EQ(loaded.exit_code, 0) << "nft (nftables): " << loaded.err;

  UdpTunnelConnector connector(url_of(*listener), lab.clock);
  auto connected = lab.connect(*listener, connector);
  settle(lab.io);
  EXPECT_EQ(listener->get_conn_counter()->get(), 1u);  // the SYN arrived and was answered
  lab.clock.advance(std::chrono::milliseconds(2999));
  EXPECT_FALSE(connected.done());
  lab.clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(connected.done());
  auto r = connected.take();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().get<TunnelError::Timeout>(), nullptr);
  const std::string listing = lab.a.command({"nft", "list", "chain", "inet", "sackdrop", "out"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(listing, m, std::regex("counter packets ([0-9]+)"))) << listing;
  EXPECT_EQ(m[1], "1");
}

TEST(UdpNetns, SynBurstLeavesTheListenerServing) {
  Lab lab;
  auto listener = lab.listener();
  const UdpEndpoint to = listener->socket()->local_endpoint();
  // 400 SYNs from 400 addresses (ports) while nobody accepts: 100 are queued for accept, the rest are dropped
  // before their SACK.
  std::vector<UdpSocketPtr> senders;
  for (std::uint32_t i = 0; i < 400; ++i) {
    senders.push_back(lab.socket_in(lab.a, "10.78.0.1"));
    ASSERT_FALSE(try_send_to(*senders.back(), make_syn(1000 + i, i), to));
    if (i % 50 == 49) settle(lab.io);
  }
  settle(lab.io);
  EXPECT_EQ(listener->drop_counts().get(UdpDropReason::AcceptQueueFull), 300u);
  EXPECT_EQ(listener->get_conn_counter()->get(), 100u);
  std::size_t sacks = 0;
  for (auto& s : senders) {
    std::array<std::uint8_t, 64> buf;
    while (::recv(s->native_handle(), buf.data(), buf.size(), MSG_DONTWAIT) == 16) ++sacks;
  }
  EXPECT_EQ(sacks, 100u);

  // Take the queued tunnels; then a new connection is made and carries data.
  std::vector<TunnelPtr> queued;
  for (int i = 0; i < 100; ++i) {
    auto accepted = start(lab.io, listener->accept());
    settle(lab.io);
    ASSERT_TRUE(accepted.done());
    queued.push_back(accepted.take().value());
  }
  UdpTunnelConnector connector(url_of(*listener), lab.clock);
  auto connected = lab.connect(*listener, connector);
  auto accepted = start(lab.io, listener->accept());
  settle(lab.io);
  ASSERT_TRUE(connected.done() && accepted.done());
  auto client = connected.take();
  ASSERT_TRUE(client);
  auto server = accepted.take();
  ASSERT_TRUE(server);
  auto [reader, writer] = server.value()->split();
  auto [c_reader, c_writer] = client.value()->split();
  ASSERT_TRUE(c_writer->push(numbered(7)));
  settle(lab.io);
  auto got = reader->try_next();
  ASSERT_TRUE(got);
  EXPECT_TRUE(is_numbered(*got, 7));
}

// A listener socket busy with other connections' traffic may have its send buffer full when a SYN arrives (a slow
// uplink holds the datagrams in its queue, where they keep the buffer taken). The SACK then waits for room, in a
// task of its own so that the receive loop goes on, and the peer's connect succeeds; dropping the SYN would leave the
// peer waiting for a SACK that never comes (its SYN is not repeated) until it fails with Timeout. The same holds for
// the SACK a replayed SYN is answered with.
TEST(UdpNetns, ASynThatFindsTheSendBufferFullIsAnsweredOnceThereIsRoom) {
  Lab lab;
  auto shaped = lab.b.run({"tc", "qdisc", "replace", "dev", "veth-b", "root", "tbf", "rate", "40kbit", "burst",
                           "1600", "limit", "10000000"});
  ASSERT_EQ(shaped.exit_code, 0) << "tc: " << shaped.err;
  auto listener = lab.listener();
  const UdpEndpoint to = listener->socket()->local_endpoint();
  listener->socket()->set_option(asio::socket_base::send_buffer_size(1));
  auto sink = lab.socket_in(lab.a, "10.78.0.1");
  // Fills the listener's send buffer with other traffic; each datagram then leaves the queue about 0.3 s after the
  // one before it.
  auto fill = [&] {
    const Bytes filler(1400, 0xAB);
    boost::system::error_code ec;
    for (int i = 0; i < 1000 && !ec; ++i) ec = try_send_to(*listener->socket(), filler, sink->local_endpoint());
    return ec;
  };
  auto run_until = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      lab.io.restart();
      lab.io.run_for(std::chrono::milliseconds(5));
    }
  };

  const auto full = fill();
  ASSERT_TRUE(full == asio::error::would_block || full == asio::error::try_again) << full.message();
  UdpTunnelConnector connector(url_of(*listener), lab.clock);
  auto connected = start(lab.io, connector.connect_with_socket(lab.socket_in(lab.a, "10.78.0.1"), to));
  ASSERT_TRUE(run_until([&] { return connected.done(); })) << "no SACK reached the connector";
  auto client = connected.take();
  ASSERT_TRUE(client) << client.error().debug();
  auto accepted = start(lab.io, listener->accept());
  settle(lab.io);
  ASSERT_TRUE(accepted.done());
  auto server = accepted.take();
  ASSERT_TRUE(server);
  EXPECT_EQ(listener->get_conn_counter()->get(), 1u);

  // A replayed SYN of a raw peer, with the buffer full again: the same SACK, once there is room.
  auto raw = lab.socket_in(lab.a, "10.78.0.1");
  ASSERT_FALSE(try_send_to(*raw, make_syn(0x0A0B0C0D, 77), to));
  Bytes got(64);
  auto recv_sack = [&] { return ::recv(raw->native_handle(), got.data(), got.size(), MSG_DONTWAIT) == 16; };
  ASSERT_TRUE(run_until(recv_sack));
  const auto sack = make_sack(0x0A0B0C0D, 77);
  const auto full_again = fill();
  ASSERT_TRUE(full_again == asio::error::would_block || full_again == asio::error::try_again);
  ASSERT_FALSE(try_send_to(*raw, make_syn(0x0A0B0C0D, 77), to));
  ASSERT_TRUE(run_until(recv_sack)) << "the replayed SYN got no SACK";
  EXPECT_TRUE(std::equal(sack.begin(), sack.end(), got.begin()));
  EXPECT_EQ(listener->get_conn_counter()->get(), 2u);
  EXPECT_EQ(listener->drop_counts().get(UdpDropReason::SackSendFailed), 0u);
}

// A connected pair through `listener`: the connector's tunnel in namespace a, the accepted one in namespace b.
struct ConnectedPair {
  std::unique_ptr<UdpTunnelConnector> connector;
  UdpEndpoint client_addr;  // the connector's socket, as the listener sees it
  StreamPtr client_reader, server_reader;
  SinkPtr client_writer, server_writer;
};

ConnectedPair connected_pair(Lab& lab, UdpTunnelListener& listener) {
  ConnectedPair pair;
  pair.connector = std::make_unique<UdpTunnelConnector>(url_of(listener), lab.clock);
  auto socket = lab.socket_in(lab.a, "10.78.0.1");
  pair.client_addr = socket->local_endpoint();
  auto connected =
      start(lab.io, pair.connector->connect_with_socket(std::move(socket), listener.socket()->local_endpoint()));
  auto accepted = start(lab.io, listener.accept());
  settle(lab.io);
  if (!connected.done() || !accepted.done()) throw std::runtime_error("the pair did not connect");
  auto client = connected.take();
  auto server = accepted.take();
  if (!client || !server) throw std::runtime_error("the pair did not connect");
  std::tie(pair.client_reader, pair.client_writer) = client.value()->split();
  std::tie(pair.server_reader, pair.server_writer) = server.value()->split();
  return pair;
}

// Whether `reader` has reached its end (after whatever it still held).
bool reached_end(asio::io_context& io, ZCPacketStream& reader) {
  for (;;) {
    auto item = start(io, reader.next());
    settle(io);
    if (!item.done()) return false;
    auto got = item.take();
    if (!got) return true;
  }
}

// A side whose interface goes down has no route to the other any more: its first send fails with ENETUNREACH and
// ends that connection at once (the reader reaches its end, the listener forgets the address and keeps serving),
// so the peer connection above learns of the dead link without waiting for its pings.
TEST(UdpNetns, ASendWithNoRouteToThePeerEndsTheConnectionOnEitherSide) {
  for (const bool client_side : {true, false}) {
    SCOPED_TRACE(client_side ? "connector's interface down" : "listener's interface down");
    Lab lab;
    auto listener = lab.listener();
    auto pair = connected_pair(lab, *listener);
    ASSERT_TRUE(listener->connection_drop_counts(pair.client_addr).has_value());
    const std::string ifname = client_side ? "veth-a" : "veth-b";
    auto& ns = client_side ? lab.a : lab.b;
    ns.command({"ip", "link", "set", "dev", ifname, "down"});
    velmora::log::ScopedLogCapture capture;
    ASSERT_TRUE((client_side ? pair.client_writer : pair.server_writer)->push(numbered(1)));
    settle(lab.io);
    if (client_side) {
      EXPECT_TRUE(reached_end(lab.io, *pair.client_reader));
      EXPECT_EQ(pair.connector->last_connection_drops()->snapshot().get(UdpDropReason::SendTransient), 0u);
      // The forward task's end reaches the connection's receive task, which ends on it.
      EXPECT_EQ(capture.count(velmora::log::Level::Debug, "connector udp close event"), 1u);
      continue;
    }
    EXPECT_TRUE(reached_end(lab.io, *pair.server_reader));
    // The close event carries the send's error; the listener names it and removes the entry all the same.
    std::vector<std::string> closes;
    for (const auto& r : capture.records()) {
      if (r.message == "udp close event error" && r.level == velmora::log::Level::Error) closes.push_back(r.field("err"));
    }
    EXPECT_EQ(closes, std::vector<std::string>{"IOError(Os { code: 101, message: \"Network is unreachable\" })"});
    EXPECT_FALSE(listener->connection_drop_counts(pair.client_addr).has_value());
    EXPECT_EQ(listener->drop_counts().get(UdpDropReason::SendTransient), 0u);
    // The shared socket was not harmed: with the interface up again the listener takes a new connection.
    ns.command({"ip", "link", "set", "dev", ifname, "up"});
    auto again = connected_pair(lab, *listener);
    ASSERT_TRUE(again.client_writer->push(numbered(2)));
    settle(lab.io);
    auto got = again.server_reader->try_next();
    ASSERT_TRUE(got);
    EXPECT_TRUE(is_numbered(*got, 2));
  }
}

// A local packet filter that refuses a datagram (EPERM) may refuse only some (a rate limit, a full connection
// table): that datagram is lost and counted, the connection goes on and carries the next one.
TEST(UdpNetns, ADatagramRefusedByALocalFilterIsLostAndTheConnectionGoesOn) {
  Lab lab;
  auto listener = lab.listener();
  auto pair = connected_pair(lab, *listener);
  velmora::testing::ProcessOptions rules;
  rules.stdin_text = "table inet refuse {\n"
                     "  chain out { type filter hook output priority 0; oifname \"veth-a\" drop; }\n"
                     "}\n";
  auto loaded = lab.a.run({"nft", "-f", "-"}, rules);
  ASSERT_EQ(loaded.exit_code, 0) << "nft (nftables): " << loaded.err;
  ASSERT_TRUE(pair.client_writer->push(numbered(1)));
  settle(lab.io);
  EXPECT_EQ(pair.connector->last_connection_drops()->snapshot().get(UdpDropReason::SendTransient), 1u);
  lab.a.command({"nft", "delete", "table", "inet", "refuse"});
  ASSERT_TRUE(pair.client_writer->push(numbered(2)));
  settle(lab.io);
  auto got = pair.server_reader->try_next();
  ASSERT_TRUE(got);
  EXPECT_TRUE(is_numbered(*got, 2));
}

// A SACK that the listener's packet filter refuses (EPERM) makes no connection: "udp send sack packet error" with
// the send's error, no map entry, no tunnel for accept. More such SYNs than the accept queue holds leave no place
// taken in it: once the filter goes, the next SYN is answered and accepted.
TEST(UdpNetns, ASynWhoseSackIsRefusedMakesNoConnectionAndHoldsNoPlace) {
  Lab lab;
  auto listener = lab.listener();
  const UdpEndpoint to = listener->socket()->local_endpoint();
  velmora::testing::ProcessOptions rules;
  rules.stdin_text = "table inet refuse {\n"
                     "  chain out { type filter hook output priority 0; oifname \"veth-b\" drop; }\n"
                     "}\n";
  auto loaded = lab.b.run({"nft", "-f", "-"}, rules);
  ASSERT_EQ(loaded.exit_code, 0) << "nft (nftables): " << loaded.err;
  auto raw = lab.socket_in(lab.a, "10.78.0.1");
  auto accepted = start(lab.io, listener->accept());
  velmora::log::ScopedLogCapture capture;
  const std::uint32_t refused = kUdpAcceptQueue + 1;
  for (std::uint32_t i = 1; i <= refused; ++i) {
    ASSERT_FALSE(try_send_to(*raw, make_syn(i, i), to));
    settle(lab.io);
  }
  std::vector<std::string> errors;
  for (const auto& r : capture.records()) {
    if (r.message == "udp send sack packet error" && r.level == velmora::log::Level::Error) errors.push_back(r.field("e"));
  }
  // One line within the drop lines' interval, every refusal counted.
  EXPECT_EQ(errors, std::vector<std::string>{"IOError(Os { code: 1, message: \"Operation not permitted\" })"});
  EXPECT_EQ(listener->drop_counts().get(UdpDropReason::SackSendFailed), refused);
  EXPECT_EQ(listener->drop_counts().get(UdpDropReason::AcceptQueueFull), 0u);
  EXPECT_EQ(listener->get_conn_counter()->get(), 0u);
  EXPECT_FALSE(accepted.done());

  lab.b.command({"nft", "delete", "table", "inet", "refuse"});
  ASSERT_FALSE(try_send_to(*raw, make_syn(0x0A0B0C0D, 77), to));
  settle(lab.io);
  Bytes got(64);
  ASSERT_EQ(::recv(raw->native_handle(), got.data(), got.size(), MSG_DONTWAIT), 16);
  const auto sack = make_sack(0x0A0B0C0D, 77);
  EXPECT_TRUE(std::equal(sack.begin(), sack.end(), got.begin()));
  EXPECT_EQ(listener->get_conn_counter()->get(), 1u);
  ASSERT_TRUE(accepted.done());
  EXPECT_TRUE(accepted.take());
}

// A STUN answer that the listener's packet filter refuses is reported with the send's error under its context; the
// listener answers again once the filter goes. (An answer from a fresh socket is not tried here: that socket is made
// in the namespace of the thread that runs the responder, the test's own.)
TEST(UdpNetns, AStunAnswerThatCannotBeSentIsReportedWithItsCause) {
  Lab lab;
  auto listener = lab.listener();
  const UdpEndpoint to = listener->socket()->local_endpoint();
  velmora::testing::ProcessOptions rules;
  rules.stdin_text = "table inet refuse {\n"
                     "  chain out { type filter hook output priority 0; oifname \"veth-b\" drop; }\n"
                     "}\n";
  auto loaded = lab.b.run({"nft", "-f", "-"}, rules);
  ASSERT_EQ(loaded.exit_code, 0) << "nft (nftables): " << loaded.err;
  auto client = lab.socket_in(lab.a, "10.78.0.1");
  stun::StunMessage request;
  request.transaction_id = stun::make_marked_transaction_id(0x01020304);
  const auto bytes = *stun::encode_stun_message(request);
  {
    velmora::log::ScopedLogCapture capture;
    ASSERT_FALSE(try_send_to(*client, bytes, to));
    settle(lab.io);
    std::vector<std::string> errors;
    for (const auto& r : capture.records()) {
      if (r.message == "udp respond stun packet error" && r.level == velmora::log::Level::Error) {
        errors.push_back(r.field("e"));
      }
    }
    EXPECT_EQ(errors, std::vector<std::string>{"send stun response error\n\nCaused by:\n    0: Operation not permitted"});
    EXPECT_EQ(listener->drop_counts().get(UdpDropReason::StunAnswerFailed), 1u);
  }

  lab.b.command({"nft", "delete", "table", "inet", "refuse"});
  ASSERT_FALSE(try_send_to(*client, bytes, to));
  settle(lab.io);
  Bytes got(64);
  EXPECT_EQ(::recv(client->native_handle(), got.data(), got.size(), MSG_DONTWAIT), 32);
}

// Local hole-punch requests of either type from an address of the veth, not of loopback: refused with the line that
// names the sender, and nothing is sent to the target they name.
TEST(UdpNetns, HolePunchRequestFromAVethAddressIsRefused) {
  Lab lab;
  auto listener = lab.listener();
  auto requester = lab.socket_in(lab.a, "10.78.0.1");
  auto target = lab.socket_in(lab.a, "10.78.0.1");
  const std::string requester_text = "10.78.0.1:" + std::to_string(requester->local_endpoint().port());
  struct Row {
    std::uint8_t type;
    std::size_t payload;
    const char* line;
  };
  const Row rows[] = {
      {6, 6, "v4 hole punch packet should be from loopback"},
      {7, 18, "v6 hole punch packet should be from loopback"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    lab.clock.advance(kUdpDropLogInterval);  // both rows share one drop reason, whose lines are rate-limited
    Bytes request(8 + row.payload, 0);
    UDPTunnelHeader{0, row.type, 0, static_cast<std::uint16_t>(row.payload)}.write(request.data());
    if (row.type == 6) {
      const auto ip = target->local_endpoint().address().to_v4().to_bytes();
      std::copy(ip.begin(), ip.end(), request.begin() + 8);
      request[12] = static_cast<std::uint8_t>(target->local_endpoint().port());
      request[13] = static_cast<std::uint8_t>(target->local_endpoint().port() >> 8);
    }
    const auto before = listener->drop_counts().get(UdpDropReason::HolePunchNotLoopback);
    velmora::log::ScopedLogCapture capture;
    ASSERT_FALSE(try_send_to(*requester, request, listener->socket()->local_endpoint()));
    settle(lab.io);
    EXPECT_EQ(listener->drop_counts().get(UdpDropReason::HolePunchNotLoopback), before + 1);
    std::size_t lines = 0;
    for (const auto& r : capture.records()) {
      if (r.message != row.line) continue;
      ++lines;
      EXPECT_EQ(r.level, velmora::log::Level::Warn);
      EXPECT_EQ(r.field("addr"), requester_text);
    }
    EXPECT_EQ(lines, 1u);
    std::array<std::uint8_t, 64> buf;
    EXPECT_LT(::recv(target->native_handle(), buf.data(), buf.size(), MSG_DONTWAIT), 0);
  }
}

// How far the kernel's own reordering between processors' queues moves a datagram on this path (see below).
constexpr std::size_t kKernelReorderReach = 8;

// A token bucket on veth-a holds sent datagrams in its queue, where they keep the socket's send buffer taken, so the
// forward task's sends really meet a full buffer and must wait for room. Each row writes a numbered run and checks
// that every datagram arrives once, whole, in the order written (up to the kernel's own reordering), with nothing
// counted as dropped.
TEST(UdpNetns, AConnectionsDatagramsThroughAFullSendBufferArriveAllAndInOrder) {
  struct Row {
    const char* name;
    bool choked;  // a slow token bucket and the smallest send buffer
    std::uint32_t packets;
  };
  const Row rows[] = {
      {"free socket", false, 300},
      {"send buffer full most of the time", true, 1000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Lab lab;
    if (row.choked) {
      auto shaped = lab.a.run({"tc", "qdisc", "replace", "dev", "veth-a", "root", "tbf", "rate", "20mbit", "burst",
                               "3000", "limit", "10000000"});
      ASSERT_EQ(shaped.exit_code, 0) << "tc: " << shaped.err;
    }
    auto socket = lab.socket_in(lab.a, "10.78.0.1");
    if (row.choked) socket->set_option(asio::socket_base::send_buffer_size(1));
    auto probe = lab.b.in([&] { return std::make_unique<Probe>(lab.io, "10.78.0.2"); });
    probe->socket().set_option(asio::socket_base::receive_buffer_size(4 << 20));

    auto send_ring = RingTunnel::create();
    auto recv_ring = RingTunnel::create();
    auto [close_tx, close_rx] = velmora::async::unbounded_channel<UdpCloseEvent>();
    constexpr std::uint32_t kConnId = 0x5eed;
    UdpConnection conn(lab.io.get_executor(), socket, kConnId, 7, probe->local(), RingSink(recv_ring),
                       std::make_unique<RingStream>(send_ring), std::move(close_tx),
                       std::make_shared<UdpDropLog>(lab.clock));
    RingSink writer(send_ring);

    std::vector<std::uint32_t> arrived;
    std::uint32_t malformed = 0;
    auto collect = [&] {
      for (auto& d : probe->recv_all()) {
        const std::size_t header = kUdpHeaderSize + kPeerManagerHeaderSize;
        UDPTunnelHeader h = UDPTunnelHeader::read(d.bytes.data());
        if (d.bytes.size() != header + 1400 || h.conn_id != kConnId ||
            h.msg_type != static_cast<std::uint8_t>(UdpPacketType::Data)) {
          ++malformed;
          continue;
        }
        std::uint32_t n;
        std::memcpy(&n, d.bytes.data() + header, sizeof n);
        arrived.push_back(n);
      }
    };
    auto step = [&] {
      lab.io.restart();
      lab.io.run_for(std::chrono::milliseconds(2));
      collect();
    };
    for (std::uint32_t i = 0; i < row.packets; ++i) {
      while (!writer.ready_now()) step();
      ASSERT_TRUE(writer.push(numbered(i)));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (arrived.size() < row.packets && std::chrono::steady_clock::now() < deadline) step();

    // Every datagram once: nothing lost, nothing sent twice.
    std::vector<std::uint32_t> expected(row.packets);
    std::iota(expected.begin(), expected.end(), 0u);
    std::vector<std::uint32_t> sorted = arrived;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, expected);
    // In the order written, up to what the kernel itself reorders: a veth queues each packet for the processor
    // that hands it on, and the token bucket's queue is emptied by whichever processor runs it next (its timer's
    // or the sender's), so on a busy machine a datagram can arrive a place or two after the next ones (seen: 576
    // 577 575). A datagram the connection sent out of turn lands a whole batch (32) or more away.
    std::size_t furthest = 0;
    for (std::size_t i = 0; i < arrived.size(); ++i) {
      const std::size_t at = arrived[i];
      furthest = std::max(furthest, at > i ? at - i : i - at);
    }
    EXPECT_LE(furthest, kKernelReorderReach) << "a datagram arrived " << furthest << " places from where it was written";
    EXPECT_EQ(malformed, 0u);
    EXPECT_EQ(conn.drops()->snapshot().total(), 0u);
  }
}

}  // namespace
}  // namespace tarnwick::tunnel
