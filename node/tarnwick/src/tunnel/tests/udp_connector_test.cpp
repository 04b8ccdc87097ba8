// The UDP connector on loopback: against our listener, and against probe sockets that answer the SYN by hand
// (timeouts on the manual clock).
#include <gtest/gtest.h>

#include "tarnwick/tunnel/udp_connector.hpp"
#include "tarnwick/tunnel/udp_header.hpp"
#include "tarnwick/tunnel/udp_listener.hpp"
#include "udp_test_support.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/log/capture.hpp"

namespace tarnwick::tunnel {
namespace {

using namespace testing;

struct ConnectorFixture {
  asio::io_context io{1};  // made for one thread, as an instance's: the receive loops wait for readiness themselves
  velmora::async::ManualClock clock;
  ConnectorFixture() { clock.attach(io); }
  ~ConnectorFixture() {
    settle(io);
    clock.detach(io);
  }
  Url url(const UdpEndpoint& ep) const {
    return Url::parse("udp://" + (ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string()) +
                      ":" + std::to_string(ep.port()))
        .value();
  }
};

// A listener on loopback and a connector's tunnel to it, both ends up.
struct TunnelPair {
  std::unique_ptr<UdpTunnelListener> listener;
  UdpEndpoint address;
  TunnelPtr client, server;
};

TunnelPair connect_pair(ConnectorFixture& f) {
  TunnelPair pair;
  pair.listener = std::make_unique<UdpTunnelListener>(Url::parse("udp://127.0.0.1:0").value(), f.clock);
  auto listened = start(f.io, pair.listener->listen());
  settle(f.io);
  EXPECT_TRUE(listened.take());
  pair.address = pair.listener->socket()->local_endpoint();
  UdpTunnelConnector connector(f.url(pair.address), f.clock);
  auto connected = start(f.io, connector.connect());
  auto accepted = start(f.io, pair.listener->accept());
  settle(f.io);
  EXPECT_TRUE(connected.done());
  EXPECT_TRUE(accepted.done());
  if (auto client = connected.take()) pair.client = std::move(*client);
  if (auto server = accepted.take()) pair.server = std::move(*server);
  return pair;
}

TEST(UdpConnector, ConnectsToTheListenerAndCarriesPacketsBothWays) {
  ConnectorFixture f;
  TunnelPair pair = connect_pair(f);
  ASSERT_TRUE(pair.client);
  ASSERT_TRUE(pair.server);
  const UdpEndpoint addr = pair.address;
  auto info = pair.client->info();
  EXPECT_EQ(info->tunnel_type(), "udp");
  EXPECT_EQ(remote_addr(*info), f.url(addr).to_string());
  EXPECT_EQ(resolved_remote_addr(*info), f.url(addr).to_string());
  EXPECT_EQ(local_addr(*info)->rfind("udp://0.0.0.0:", 0), 0u);

  auto [c_reader, c_writer] = pair.client->split();
  auto [s_reader, s_writer] = pair.server->split();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(c_writer->push(data_packet("up " + std::to_string(i))));
    ASSERT_TRUE(s_writer->push(data_packet("down " + std::to_string(i))));
    if (i % 20 == 19) settle(f.io);
  }
  settle(f.io);
  auto up = read_ready(*s_reader);
  auto down = read_ready(*c_reader);
  ASSERT_EQ(up.size(), 50u);
  ASSERT_EQ(down.size(), 50u);
  EXPECT_EQ(up[49], "up 49");
  EXPECT_EQ(down[0], "down 0");

  // Dropping the client's writer ends its forward task; the receive task ends and the reader reaches its end.
  velmora::log::ScopedLogCapture capture;
  c_writer.reset();
  settle(f.io);
  EXPECT_EQ(capture.count("connector udp close event"), 1u);
  auto end = start(f.io, c_reader->next());
  settle(f.io);
  ASSERT_TRUE(end.done());
  EXPECT_FALSE(end.take().has_value());
}

// More datagrams than the receive ring holds, with the reader not reading: the connector's receive loop waits for
// room instead of dropping, and the reader gets all of them in order once it reads.
TEST(UdpConnector, AFullReceiveRingHoldsTheLoopBackAndLosesNothing) {
  ConnectorFixture f;
  TunnelPair pair = connect_pair(f);
  ASSERT_TRUE(pair.client);
  ASSERT_TRUE(pair.server);
  auto [c_reader, c_writer] = pair.client->split();
  auto [s_reader, s_writer] = pair.server->split();
  constexpr int kDatagrams = 200;  // the ring holds 128
  for (int i = 0; i < kDatagrams; ++i) {
    ASSERT_TRUE(s_writer->push(data_packet("down " + std::to_string(i))));
    if (i % 20 == 19) settle(f.io);
  }
  settle(f.io);
  EXPECT_TRUE(c_reader->holds_packet());
  std::vector<std::string> down;
  for (int round = 0; round < 50 && down.size() < kDatagrams; ++round) {
    auto more = read_ready(*c_reader);
    down.insert(down.end(), more.begin(), more.end());
    settle(f.io);
  }
  ASSERT_EQ(down.size(), static_cast<std::size_t>(kDatagrams));
  for (int i = 0; i < kDatagrams; ++i) EXPECT_EQ(down[i], "down " + std::to_string(i));
}

TEST(UdpConnector, NoSackMeansTimeoutAfterThreeSecondsAndOneSyn) {
  ConnectorFixture f;
  Probe silent(f.io, "127.0.0.1");
  UdpTunnelConnector connector(f.url(silent.local()), f.clock);
  auto connected = start(f.io, connector.connect());
  settle(f.io);
  auto syns = silent.recv_all();
  ASSERT_EQ(syns.size(), 1u);
  ASSERT_EQ(syns[0].bytes.size(), 16u);
  EXPECT_EQ(UDPTunnelHeader::read(syns[0].bytes.data()).msg_type, 1);
  EXPECT_EQ(UDPTunnelHeader::read(syns[0].bytes.data()).len, 8);
  f.clock.advance(std::chrono::milliseconds(2999));
  EXPECT_FALSE(connected.done());
  f.clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(connected.done());
  auto r = connected.take();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().get<TunnelError::Timeout>(), nullptr);
  EXPECT_TRUE(silent.recv_all().empty());  // the SYN is not repeated
}

// A SYN the kernel refuses to send ends the attempt at once with IOError holding the send's error; nothing waits
// for a SACK. Neither target lets a datagram leave the host.
TEST(UdpConnector, ASynThatCannotBeSentFailsAtOnceWithItsError) {
  struct Case {
    const char* url;
    int error;
  };
  for (const auto& c : {Case{"udp://127.0.0.1:0", EINVAL}, Case{"udp://255.255.255.255:9", EACCES}}) {
    SCOPED_TRACE(c.url);
    ConnectorFixture f;
    UdpTunnelConnector connector(Url::parse(c.url).value(), f.clock);
    auto connected = start(f.io, connector.connect());
    settle(f.io);
    ASSERT_TRUE(connected.done());
    auto r = connected.take();
    ASSERT_FALSE(r);
    const auto* io = r.error().get<TunnelError::IOError>();
    ASSERT_NE(io, nullptr) << r.error().debug();
    EXPECT_EQ(io->error.value(), c.error);
  }
}

TEST(UdpConnector, WrongRepliesAreIgnoredUntilTheRightSack) {
  ConnectorFixture f;
  Probe peer(f.io, "127.0.0.1");
  UdpTunnelConnector connector(f.url(peer.local()), f.clock);
  velmora::log::ScopedLogCapture capture;
  auto connected = start(f.io, connector.connect());
  settle(f.io);
  auto syns = peer.recv_all();
  ASSERT_EQ(syns.size(), 1u);
  const auto h = UDPTunnelHeader::read(syns[0].bytes.data());
  const std::uint64_t nonce = read_nonce(std::span<const std::uint8_t, 16>(syns[0].bytes.data(), 16));
  const UdpEndpoint client = syns[0].from;

  // The attempt's own lines: the URL it dials, then the SYN as sent.
  const std::string url_text = f.url(peer.local()).to_string();
  EXPECT_EQ(capture.count(velmora::log::Level::Warn, "udp connect: Url { url: \"" + url_text + "\" }"), 1u);
  std::vector<velmora::log::CapturedRecord> sent;
  for (const auto& r : capture.records()) {
    if (r.message == "udp send syn" && r.level == velmora::log::Level::Warn) sent.push_back(r);
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].field("udp_packet"), byte_string_literal(syns[0].bytes));
  EXPECT_EQ(sent[0].field("ret"), "Ok(16)");

  auto as_bytes = [](std::array<std::uint8_t, 16> a) { return Bytes(a.begin(), a.end()); };
  Bytes wrong_type = as_bytes(make_sack(h.conn_id, nonce));
  wrong_type[4] = 3;
  Bytes long_sack = as_bytes(make_sack(h.conn_id, nonce));
  long_sack.push_back(0);
  long_sack[6] = 9;
  const Bytes replies[] = {
      as_bytes(make_sack(h.conn_id, nonce + 1)),   // another nonce
      wrong_type,                                 // msg_type 3
      as_bytes(make_sack(h.conn_id + 1, nonce)),  // another conn_id
      long_sack,                                  // a payload of 9 bytes
      Bytes{1, 2, 3},                             // too short
  };
  for (const auto& reply : replies) peer.send(reply, client);
  settle(f.io);
  EXPECT_FALSE(connected.done());
  // Each refusal as logged; a SACK of another conn_id names ours as the expected id and its own as the actual one.
  std::vector<std::string> refusals;
  for (const auto& r : capture.records()) {
    if (r.message == "udp wait sack error" && r.level == velmora::log::Level::Debug) refusals.push_back(r.field("ret"));
  }
  ASSERT_EQ(refusals.size(), 5u);
  EXPECT_EQ(refusals[0], "Err(InvalidPacket(\"udp sack magic not match\"))");
  EXPECT_EQ(refusals[1], "Err(InvalidPacket(\"not sack packet\"))");
  EXPECT_EQ(refusals[2], "Err(ConnIdNotMatch(" + std::to_string(h.conn_id) + ", " +
                             std::to_string(static_cast<std::uint32_t>(h.conn_id + 1)) + "))");
  EXPECT_EQ(refusals[3], "Err(InvalidPacket(\"udp sack packet payload len not match\"))");
  EXPECT_EQ(refusals[4].rfind("Err(InvalidPacket(\"udp packet size too small: 3, packet: ", 0), 0u) << refusals[4];
  f.clock.advance(std::chrono::seconds(2));
  peer.send(as_bytes(make_sack(h.conn_id, nonce)), client);
  settle(f.io);
  ASSERT_TRUE(connected.done());
  ASSERT_TRUE(connected.take());
}

TEST(UdpConnector, SackFromAnotherAddressAndWhoseDataIsTaken) {
  ConnectorFixture f;
  Probe target(f.io, "127.0.0.1");
  Probe answerer(f.io, "127.0.0.1");
  Probe stranger(f.io, "127.0.0.1");
  UdpTunnelConnector connector(f.url(target.local()), f.clock);
  auto connected = start(f.io, connector.connect());
  settle(f.io);
  auto syn = target.recv_all().at(0);
  const auto h = UDPTunnelHeader::read(syn.bytes.data());
  const std::uint64_t nonce = read_nonce(std::span<const std::uint8_t, 16>(syn.bytes.data(), 16));
  velmora::log::ScopedLogCapture capture;
  answerer.send(make_sack(h.conn_id, nonce), syn.from);
  settle(f.io);
  ASSERT_TRUE(connected.done());
  auto tunnel = connected.take();
  ASSERT_TRUE(tunnel);
  auto [reader, writer] = tunnel.value()->split();
  // The reply from elsewhere is named and checked all the same, and the connection is made with the target.
  const std::string target_text = "127.0.0.1:" + std::to_string(target.local().port());
  const std::string answerer_text = "127.0.0.1:" + std::to_string(answerer.local().port());
  auto only = [&](velmora::log::Level level, std::string_view message) {
    std::vector<velmora::log::CapturedRecord> found;
    for (const auto& r : capture.records()) {
      if (r.message == message && r.level == level) found.push_back(r);
    }
    EXPECT_EQ(found.size(), 1u) << message;
    return found.empty() ? velmora::log::CapturedRecord{} : found[0];
  };
  const auto mismatch = only(velmora::log::Level::Warn, "udp wait sack addr not match");
  EXPECT_EQ(mismatch.field("recv_addr"), answerer_text);
  EXPECT_EQ(mismatch.field("addr"), target_text);
  EXPECT_EQ(mismatch.field("usize"), "16");
  const auto made = only(velmora::log::Level::Debug, "udp connect addr not match");
  EXPECT_EQ(made.field("recv_addr"), answerer_text);
  EXPECT_EQ(made.field("addr"), target_text);
  only(velmora::log::Level::Debug, "udp build tunnel for connector");

  // The tunnel talks to the target, not to the SACK's sender.
  ASSERT_TRUE(writer->push(data_packet("to target")));
  settle(f.io);
  EXPECT_EQ(target.recv_all().size(), 1u);
  EXPECT_TRUE(answerer.recv_all().empty());

  // Data from the target and from the SACK's source is taken; from anyone else, or with another conn_id, not.
  target.send(data_datagram(h.conn_id, "from target"), syn.from);
  answerer.send(data_datagram(h.conn_id, "from answerer"), syn.from);
  stranger.send(data_datagram(h.conn_id, "from stranger"), syn.from);
  target.send(data_datagram(h.conn_id + 1, "other conn id"), syn.from);
  settle(f.io);
  EXPECT_EQ(read_ready(*reader), (std::vector<std::string>{"from target", "from answerer"}));
  // Each refused datagram is named with its sender.
  std::vector<std::pair<std::string, std::string>> refused;
  for (const auto& r : capture.records()) {
    if (r.message == "udp forward packet error" && r.level == velmora::log::Level::Trace) {
      refused.emplace_back(r.field("e"), r.field("addr"));
    }
  }
  EXPECT_EQ(refused,
            (std::vector<std::pair<std::string, std::string>>{
                {"InvalidPacket(\"udp packet from unexpected source\")",
                 "127.0.0.1:" + std::to_string(stranger.local().port())},
                {"ConnIdNotMatch(" + std::to_string(h.conn_id) + ", " +
                     std::to_string(static_cast<std::uint32_t>(h.conn_id + 1)) + ")",
                 target_text}}));
  auto drops = connector.last_connection_drops();
  ASSERT_TRUE(drops);
  EXPECT_EQ(drops->get(UdpDropReason::WrongSource), 1u);
  EXPECT_EQ(drops->get(UdpDropReason::WrongConnId), 1u);
}

TEST(UdpConnector, BindAddresses) {
  ConnectorFixture f;
  Probe target(f.io, "127.0.0.1");
  auto tcp = [](const std::string& ip) { return SocketAddr(asio::ip::make_address(ip), 0); };

  {
    // One address that cannot be bound (not on this host) is skipped with one error line.
    velmora::log::ScopedLogCapture capture;
    UdpTunnelConnector connector(f.url(target.local()), f.clock);
    connector.set_bind_addrs({tcp("192.0.2.1"), tcp("127.0.0.1")});
    auto connected = start(f.io, connector.connect());
    settle(f.io);
    EXPECT_EQ(capture.count("bind addr fail"), 1u);
    auto syns = target.recv_all();
    ASSERT_EQ(syns.size(), 1u);
    EXPECT_EQ(syns[0].from.address().to_string(), "127.0.0.1");
    f.clock.advance(kUdpSackWait);
    ASSERT_TRUE(connected.done());
    EXPECT_NE(connected.take().error().get<TunnelError::Timeout>(), nullptr);
  }
  {
    UdpTunnelConnector connector(f.url(target.local()), f.clock);
    connector.set_bind_addrs({tcp("192.0.2.1"), tcp("198.51.100.1")});
    auto connected = start(f.io, connector.connect());
    settle(f.io);
    ASSERT_TRUE(connected.done());
    EXPECT_NE(connected.take().error().get<TunnelError::Shutdown>(), nullptr);
  }
  {
    // An IPv6 target ignores the bind addresses: the socket is bound to [::]:0.
    Probe target6(f.io, "::1");
    UdpTunnelConnector connector(f.url(target6.local()), f.clock);
    connector.set_bind_addrs({tcp("192.0.2.1")});
    auto connected = start(f.io, connector.connect());
    settle(f.io);
    auto syns = target6.recv_all();
    ASSERT_EQ(syns.size(), 1u);
    const auto h = UDPTunnelHeader::read(syns[0].bytes.data());
    target6.send(make_sack(h.conn_id, read_nonce(std::span<const std::uint8_t, 16>(syns[0].bytes.data(), 16))),
                 syns[0].from);
    settle(f.io);
    ASSERT_TRUE(connected.done());
    auto tunnel = connected.take();
    ASSERT_TRUE(tunnel);
    EXPECT_EQ(local_addr(*tunnel.value()->info())->rfind("udp://[::]:", 0), 0u);
  }
}

// A connection to a probe playing the far end (its SACK sent by hand).
struct ProbeConnection {
  Probe peer;
  UdpTunnelConnector connector;
  UdpEndpoint client;
  std::uint32_t conn_id = 0;
  TunnelPtr tunnel;
  explicit ProbeConnection(ConnectorFixture& f) : peer(f.io, "127.0.0.1"), connector(f.url(peer.local()), f.clock) {
    auto connected = start(f.io, connector.connect());
    settle(f.io);
    auto syn = peer.recv_all().at(0);
    conn_id = UDPTunnelHeader::read(syn.bytes.data()).conn_id;
    client = syn.from;
    peer.send(make_sack(conn_id, read_nonce(std::span<const std::uint8_t, 16>(syn.bytes.data(), 16))), client);
    settle(f.io);
    tunnel = std::move(connected.take().value());
  }
  std::vector<std::string> received() {
    std::vector<std::string> out;
    for (auto& d : peer.recv_all()) {
      EXPECT_EQ(UDPTunnelHeader::read(d.bytes.data()).conn_id, conn_id);
      out.emplace_back(d.bytes.begin() + kUdpHeaderSize + kPeerManagerHeaderSize, d.bytes.end());
    }
    return out;
  }
};

// A write while nothing written earlier is on its way leaves from the writer's own call; the rest of that turn of
// the context goes through the forward task, after it and in order; once the context has run, the next write
// leaves at once again.
TEST(UdpConnector, AWriteWithNothingOnItsWayLeavesAtOnceAndTheRestOfItsTurnFollowsInOrder) {
  ConnectorFixture f;
  ProbeConnection c(f);
  auto [reader, writer] = c.tunnel->split();

  ASSERT_TRUE(writer->ready_now());
  ASSERT_TRUE(writer->push(data_packet("first")));
  EXPECT_EQ(c.received(), std::vector<std::string>{"first"});  // before the context ran
  for (const char* text : {"second", "third", "fourth"}) ASSERT_TRUE(writer->push(data_packet(text)));
  EXPECT_TRUE(c.received().empty());
  settle(f.io);
  EXPECT_EQ(c.received(), (std::vector<std::string>{"second", "third", "fourth"}));
  ASSERT_TRUE(writer->push(data_packet("fifth")));
  EXPECT_EQ(c.received(), std::vector<std::string>{"fifth"});
  settle(f.io);
  EXPECT_TRUE(c.received().empty());
  EXPECT_EQ(common::debug_string(c.connector.last_connection_drops()->snapshot()), "{}");
}

// While the ring still holds earlier writes, a later turn's write queues behind them instead of overtaking.
TEST(UdpConnector, AWriteNeverOvertakesOnesStillInTheRing) {
  ConnectorFixture f;
  ProbeConnection c(f);
  auto [reader, writer] = c.tunnel->split();
  std::vector<std::string> written;
  for (int turn = 0; turn < 5; ++turn) {
    for (int i = 0; i < 3; ++i) {
      written.push_back(std::to_string(turn) + "." + std::to_string(i));
      ASSERT_TRUE(writer->push(data_packet(written.back())));
    }
    // Let only the posted re-allow run, not the forward task's round: one poll_one at a time until the context has
    // handled one thing; the ring may still hold this turn's writes when the next turn starts.
    f.io.restart();
    f.io.poll_one();
  }
  settle(f.io);
  EXPECT_EQ(c.received(), written);
}

// A connection's own socket is free again (its address can be bound) once nothing holds it.
bool address_free(asio::io_context& io, const UdpEndpoint& addr) {
  UdpSocket probe(io);
  probe.open(addr.protocol());
  boost::system::error_code ec;
  probe.bind(addr, ec);
  return !ec;
}

// The connection ends (its writer dropped) while the receive loop waits for the socket, or while it waits for room
// in a full ring with a datagram in its hands. Either way the close event ends the loop ("connector udp close
// event"), the loop and the socket it held are freed, and the reader gets what was queued, in order, then its end.
TEST(UdpConnector, TheCloseEventEndsTheReceiveLoopWhereverItWaits) {
  struct Case {
    const char* name;
    int datagrams;  // sent down before the writer goes; more than the ring holds leaves the loop waiting for room
  };
  for (const Case c : {Case{"waiting for the socket", 3}, Case{"waiting for ring room", int(kRingCapacity) + 5}}) {
    SCOPED_TRACE(c.name);
    ConnectorFixture f;
    auto probe = std::make_unique<ProbeConnection>(f);
    auto [reader, writer] = probe->tunnel->split();
    std::vector<std::string> sent;
    for (int i = 0; i < c.datagrams; ++i) {
      sent.push_back("down " + std::to_string(i));
      probe->peer.send(data_datagram(probe->conn_id, sent.back()), probe->client);
      if (i % 32 == 31) settle(f.io);
    }
    settle(f.io);
    const UdpEndpoint own(asio::ip::address_v4::any(), probe->client.port());
    EXPECT_FALSE(address_free(f.io, own));

    velmora::log::ScopedLogCapture capture;
    writer.reset();
    settle(f.io);
    EXPECT_EQ(capture.count("connector udp close event"), 1u);
    EXPECT_EQ(capture.count("connector udp forward task done"), 0u);
    EXPECT_TRUE(address_free(f.io, own)) << "the receive loop still holds the socket";

    std::vector<std::string> got;
    for (;;) {
      auto next = start(f.io, reader->next());
      settle(f.io);
      ASSERT_TRUE(next.done());
      auto item = next.take();
      if (!item) break;
      got.push_back(payload_text(**item));
    }
    sent.resize(std::min<std::size_t>(sent.size(), kRingCapacity));
    EXPECT_EQ(got, sent);
  }
}

// The kernel's report that the peer's port is closed (ICMP port unreachable) reaches the connected socket's next
// receive as ECONNREFUSED: counted as a transient receive error, and the loop goes on with the next datagram.
TEST(UdpConnector, ATransientReceiveErrorIsCountedAndTheLoopGoesOn) {
  ConnectorFixture f;
  ProbeConnection c(f);
  auto [reader, writer] = c.tunnel->split();
  const UdpEndpoint peer_addr = c.peer.local();
  c.peer.socket().close();
  velmora::log::ScopedLogCapture capture;
  ASSERT_TRUE(writer->push(data_packet("to a closed port")));
  settle(f.io);
  EXPECT_EQ(c.connector.last_connection_drops()->get(UdpDropReason::ReceiveTransient), 1u);
  EXPECT_EQ(capture.count("udp recv from socket error"), 1u);

  UdpSocket back(f.io);
  back.open(asio::ip::udp::v4());
  back.bind(peer_addr);
  back.send_to(asio::buffer(data_datagram(c.conn_id, "after the error")), c.client);
  settle(f.io);
  EXPECT_EQ(read_ready(*reader), std::vector<std::string>{"after the error"});
}

// A connection over a socket of its own whose SACK came from the target is connected to it: the kernel keeps the
// route, and another address's datagrams never reach it. Over a socket the caller holds (shared with a punch or a
// listener) nothing is connected, and such datagrams reach the receive task, which refuses them.
TEST(UdpConnector, AnOwnSocketIsConnectedToItsPeerASharedOneIsNot) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared socket" : "own socket");
    ConnectorFixture f;
    Probe target(f.io, "127.0.0.1");
    Probe stranger(f.io, "127.0.0.1");
    UdpTunnelConnector connector(f.url(target.local()), f.clock);
    auto socket = std::make_shared<UdpSocket>(f.io);
    socket->open(asio::ip::udp::v4());
    socket->bind(UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto connected = shared ? start(f.io, connector.connect_with_socket(socket, target.local()))
                            : start(f.io, connector.connect());
    settle(f.io);
    auto syn = target.recv_all().at(0);
    const auto h = UDPTunnelHeader::read(syn.bytes.data());
    target.send(make_sack(h.conn_id, read_nonce(std::span<const std::uint8_t, 16>(syn.bytes.data(), 16))), syn.from);
    settle(f.io);
    ASSERT_TRUE(connected.done());
    auto tunnel = connected.take();
    ASSERT_TRUE(tunnel);
    auto [reader, writer] = tunnel.value()->split();
    stranger.send(data_datagram(h.conn_id, "from stranger"), syn.from);
    target.send(data_datagram(h.conn_id, "from target"), syn.from);
    ASSERT_TRUE(writer->push(data_packet("to target")));
    settle(f.io);
    EXPECT_EQ(read_ready(*reader), std::vector<std::string>{"from target"});
    EXPECT_EQ(target.recv_all().size(), 1u);
    EXPECT_EQ(connector.last_connection_drops()->get(UdpDropReason::WrongSource), shared ? 1u : 0u);
    if (shared) {
      boost::system::error_code ec;
      (void)socket->remote_endpoint(ec);
      EXPECT_TRUE(ec) << "a shared socket was connected";
    }
  }
}

// Which datagrams of a batch leave together in one segmented message.
TEST(UdpSendRuns, EqualSizesGoTogetherUntilAShorterOneOrALimit) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    bool segmentation;
    std::size_t room;  // runs the caller has room for
    std::vector<UdpSendRun> runs;
  };
  const std::vector<Case> cases = {
      {"equal sizes, one run", {1400, 1400, 1400}, true, 32, {{0, 3, 1400}}},
      {"a shorter last one joins and ends the run", {1400, 1400, 700, 1400}, true, 32, {{0, 3, 1400}, {3, 1, 1400}}},
      {"a longer one starts a new run", {700, 1400, 1400}, true, 32, {{0, 1, 700}, {1, 2, 1400}}},
      {"empty datagrams go alone", {0, 1400, 0, 0}, true, 32, {{0, 1, 0}, {1, 1, 1400}, {2, 1, 0}, {3, 1, 0}}},
      {"no segmentation: one datagram each", {1400, 1400}, false, 32, {{0, 1, 1400}, {1, 1, 1400}}},
      {"the byte limit splits a run", std::vector<std::size_t>(45, 1400), true, 32,
       {{0, kUdpMaxSegmentedBytes / 1400, 1400},
        {kUdpMaxSegmentedBytes / 1400, 45 - kUdpMaxSegmentedBytes / 1400, 1400}}},
      {"the segment limit splits a run", std::vector<std::size_t>(kUdpMaxSegments + 1, 16), true, 32,
       {{0, kUdpMaxSegments, 16}, {kUdpMaxSegments, 1, 16}}},
      {"no more runs than room", {1, 2, 3, 4}, true, 2, {{0, 1, 1}, {1, 1, 2}}},
  };
  for (const auto& c : cases) {
    std::vector<UdpSendRun> runs(c.room);
    const std::size_t n = plan_udp_send_runs(c.sizes, c.segmentation, runs);
    runs.resize(n);
    EXPECT_EQ(runs, c.runs) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::tunnel
