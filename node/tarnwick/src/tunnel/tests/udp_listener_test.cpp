// The UDP listener on loopback, driven by raw probe sockets: SYN handling, the connection map and its counter, data
// acceptance, the receive check, back-pressure, local hole-punch requests, the STUN responder, close events and a
// broken socket.
#include <gtest/gtest.h>

#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "tarnwick/stun/stun_codec.hpp"
#include "tarnwick/stun/transaction_marker.hpp"
#include "tarnwick/tunnel/udp_header.hpp"
#include "tarnwick/tunnel/udp_listener.hpp"
#include "udp_test_support.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/log/capture.hpp"

namespace tarnwick::tunnel {
namespace {

using namespace testing;

Bytes syn(std::uint32_t conn_id, std::uint64_t nonce) {
  auto s = make_syn(conn_id, nonce);
  return Bytes(s.begin(), s.end());
}
Bytes sack(std::uint32_t conn_id, std::uint64_t nonce) {
  auto s = make_sack(conn_id, nonce);
  return Bytes(s.begin(), s.end());
}

// A listener on udp://<ip>:0 listening on the test's io_context.
struct Fixture {
  asio::io_context io{1};  // made for one thread, as an instance's: the receive loops wait for readiness themselves
  velmora::async::ManualClock clock;
  std::unique_ptr<UdpTunnelListener> listener;
  UdpEndpoint addr;

  explicit Fixture(const std::string& url = "udp://127.0.0.1:0") {
    clock.attach(io);
    listener = std::make_unique<UdpTunnelListener>(Url::parse(url).value(), clock);
    auto listened = start(io, listener->listen());
    settle(io);
    EXPECT_TRUE(listened.done() && listened.take());
    addr = listener->socket()->local_endpoint();
    if (addr.address().is_unspecified()) addr.address(asio::ip::make_address("127.0.0.1"));
  }
  ~Fixture() {
    if (pending && listener) {
      // The pending accept ends when the socket breaks; the listener may then go.
      listener->socket()->close();
      settle(io);
    }
    listener.reset();
    settle(io);
    clock.detach(io);
  }

  // The tunnels queued for accept right now. One accept stays pending between calls (it takes the next tunnel).
  std::vector<TunnelPtr> accept_ready() {
    std::vector<TunnelPtr> out;
    for (;;) {
      if (!pending) pending = start(io, listener->accept());
      settle(io);
      if (!pending->done()) return out;
      auto r = pending->take();
      pending.reset();
      EXPECT_TRUE(r);
      if (r) out.push_back(std::move(r).value());
    }
  }
  std::optional<Spawned<TunnelResult<TunnelPtr>>> pending;

  std::uint64_t drops(UdpDropReason r) const { return listener->drop_counts().get(r); }
  std::optional<std::uint32_t> count() const { return listener->get_conn_counter()->get(); }
};

TEST(UdpListener, SynGetsExactlyItsSackAndMakesOneConnection) {
  Fixture f;
  Probe a(f.io, "127.0.0.1");
  EXPECT_EQ(f.count(), 0u);
  a.send(syn(0x01020304, 0x8877665544332211ULL), f.addr);
  settle(f.io);
  auto replies = a.recv_all();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].bytes, sack(0x01020304, 0x8877665544332211ULL));
  EXPECT_EQ(f.count(), 1u);
  auto tunnels = f.accept_ready();
  ASSERT_EQ(tunnels.size(), 1u);
  auto info = tunnels[0]->info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->tunnel_type(), "udp");
  EXPECT_EQ(local_addr(*info), "udp://127.0.0.1:0");  // the URL as configured, port 0 included
  const std::string peer = "udp://127.0.0.1:" + std::to_string(a.local().port());
  EXPECT_EQ(remote_addr(*info), peer);
  EXPECT_EQ(resolved_remote_addr(*info), peer);
  EXPECT_NE(f.listener->local_url().port(), 0);

  // SYNs of 12 and 17 bytes get nothing and change nothing.
  Probe b(f.io, "127.0.0.1");
  for (std::size_t n : {12u, 17u}) {
    Bytes cut = syn(5, 6);
    cut.resize(n, 0);
    UDPTunnelHeader{5, 1, 0, static_cast<std::uint16_t>(n - 8)}.write(cut.data());
    b.send(cut, f.addr);
  }
  settle(f.io);
  EXPECT_TRUE(b.recv_all().empty());
  EXPECT_EQ(f.count(), 1u);
  EXPECT_EQ(f.drops(UdpDropReason::BadSyn), 2u);
}

TEST(UdpListener, CounterFollowsConnectionsAndReplacements) {
  Fixture f;
  Probe a(f.io, "127.0.0.1");
  Probe b(f.io, "127.0.0.1");
  a.send(syn(1, 11), f.addr);
  b.send(syn(2, 22), f.addr);
  settle(f.io);
  EXPECT_EQ(f.count(), 2u);
  auto first = f.accept_ready();
  ASSERT_EQ(first.size(), 2u);

  // A replayed SYN (the same conn_id and nonce) gets the same SACK and makes no second tunnel.
  a.recv_all();
  a.send(syn(1, 11), f.addr);
  settle(f.io);
  auto again = a.recv_all();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].bytes, sack(1, 11));
  EXPECT_EQ(f.count(), 2u);
  a.send(data_datagram(1, "still here"), f.addr);
  settle(f.io);
  auto [reader_a, writer_a] = first[0]->split();
  EXPECT_EQ(read_ready(*reader_a), std::vector<std::string>{"still here"});

  // A new conn_id from the same address replaces the connection: a new tunnel, and the old reader ends.
  a.send(syn(3, 33), f.addr);
  settle(f.io);
  EXPECT_EQ(f.count(), 2u);
  auto replaced = f.accept_ready();
  ASSERT_EQ(replaced.size(), 1u);
  auto ended = start(f.io, reader_a->next());
  settle(f.io);
  ASSERT_TRUE(ended.done());
  EXPECT_FALSE(ended.take().has_value());

  // Dropping a tunnel (its writer) ends its forward task; the close event removes the entry.
  first[1].reset();
  settle(f.io);
  EXPECT_EQ(f.count(), 1u);
  auto counter = f.listener->get_conn_counter();
  EXPECT_EQ(counter->debug_string(), "UdpTunnelConnCounter { sock_map_len: Some(1) }");
  replaced.clear();
  writer_a.reset();
  f.listener.reset();
  settle(f.io);
  EXPECT_EQ(counter->get(), std::nullopt);
  EXPECT_EQ(counter->debug_string(), "UdpTunnelConnCounter { sock_map_len: None }");
}

TEST(UdpListener, DataIsTakenOnlyAsDataOfTheConnection) {
  Fixture f;
  Probe a(f.io, "127.0.0.1");
  Probe stranger(f.io, "127.0.0.1");
  a.send(syn(7, 70), f.addr);
  settle(f.io);
  a.recv_all();  // the SACK
  auto tunnels = f.accept_ready();
  ASSERT_EQ(tunnels.size(), 1u);
  auto [reader, writer] = tunnels[0]->split();

  velmora::log::ScopedLogCapture capture;
  a.send(data_datagram(7, "one"), f.addr);
  a.send(data_datagram(8, "wrong conn id"), f.addr);
  a.send(data_datagram(7, "a sack", 2), f.addr);
  a.send(data_datagram(7, "type 4", 4), f.addr);
  stranger.send(data_datagram(7, "no connection"), f.addr);
  a.send(data_datagram(7, "two"), f.addr);
  settle(f.io);
  EXPECT_EQ(read_ready(*reader), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(f.drops(UdpDropReason::WrongConnId), 1u);
  EXPECT_EQ(f.drops(UdpDropReason::NotData), 2u);
  EXPECT_EQ(f.drops(UdpDropReason::NoConnection), 1u);
  auto conn = f.listener->connection_drop_counts(a.local());
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->get(UdpDropReason::WrongConnId), 1u);
  EXPECT_EQ(conn->get(UdpDropReason::NotData), 2u);
  EXPECT_EQ(conn->get(UdpDropReason::NoConnection), 0u);
  // The refusal names the connection's own id as the expected one and the datagram's as the actual one.
  std::vector<std::string> refusals;
  for (const auto& r : capture.records()) {
    if (r.message == "udp forward packet error") refusals.push_back(r.field("e"));
  }
  EXPECT_NE(std::find(refusals.begin(), refusals.end(), "ConnIdNotMatch(7, 8)"), refusals.end())
      << ::testing::PrintToString(refusals);

  // What the tunnel's writer gets goes out as data datagrams of this connection: header at offset 0, len = the
  // packet's length after conversion minus 8.
  ASSERT_TRUE(writer->push(data_packet("back")));
  settle(f.io);
  auto out = a.recv_all();
  ASSERT_EQ(out.size(), 1u);
  const auto h = UDPTunnelHeader::read(out[0].bytes.data());
  EXPECT_EQ(h.conn_id, 7u);
  EXPECT_EQ(h.msg_type, 3);
  EXPECT_EQ(h.len, out[0].bytes.size() - 8);
  EXPECT_EQ(out[0].bytes.size(), 8 + 16 + 4u);
}

// A lone datagram after a quiet spell resumes the tunnel's waiting reader inside the receive loop's own turn; one
// right behind another wakes it through the queue, one turn later. Every datagram arrives once and in order, and
// the loop goes on taking datagrams after an in-place resumption.
TEST(UdpListener, ALoneDatagramAfterAQuietSpellResumesTheWaitingReaderInTheLoopsOwnTurn) {
  Fixture f;
  Probe a(f.io, "127.0.0.1");
  a.send(syn(9, 90), f.addr);
  settle(f.io);
  a.recv_all();
  auto tunnels = f.accept_ready();
  ASSERT_EQ(tunnels.size(), 1u);
  auto [reader, writer] = tunnels[0]->split();
  auto got = std::make_shared<std::vector<std::string>>();
  // The reader goes into the coroutine's frame: the coroutine is still waiting when the test's locals go, and is
  // resumed (at the reader's end) only when the fixture closes the listener.
  auto reading = start(f.io, [](StreamPtr r, std::shared_ptr<std::vector<std::string>> out)
                                  -> asio::awaitable<bool> {
    for (;;) {
      auto item = co_await r->next();
      if (!item || !*item) co_return true;
      out->push_back(payload_text(item->value()));
    }
  }(std::move(reader), got));
  settle(f.io);
  // Handlers the context runs from the datagram's arrival until the reader has it.
  auto turns_until_read = [&](const std::string& text) {
    const std::size_t before = got->size();
    a.send(data_datagram(9, text), f.addr);
    int turns = 0;
    for (int i = 0; got->size() == before && i < 50; ++i) {
      turns += static_cast<int>(f.io.run_one_for(std::chrono::milliseconds(200)));
    }
    EXPECT_GT(got->size(), before) << text << " never arrived";
    return turns;
  };
  f.clock.advance(std::chrono::milliseconds(2));
  const int in_place = turns_until_read("lone 1");
  const int queued = turns_until_read("right behind");
  EXPECT_EQ(queued, in_place + 1);
  f.clock.advance(std::chrono::milliseconds(2));
  EXPECT_EQ(turns_until_read("lone 2"), in_place);
  for (const char* text : {"b1", "b2", "b3"}) a.send(data_datagram(9, text), f.addr);
  settle(f.io);
  f.clock.advance(std::chrono::milliseconds(2));
  EXPECT_EQ(turns_until_read("lone 3"), in_place);
  EXPECT_EQ(*got, (std::vector<std::string>{"lone 1", "right behind", "lone 2", "b1", "b2", "b3", "lone 3"}));
  EXPECT_FALSE(reading.done());
}

TEST(UdpListener, ReceiveCheckDropsAndGoesOn) {
  velmora::log::ScopedLogCapture capture;
  Fixture f;
  Probe a(f.io, "127.0.0.1");
  a.send(syn(9, 90), f.addr);
  settle(f.io);
  auto tunnels = f.accept_ready();
  auto [reader, writer] = tunnels.at(0)->split();
  a.send(Bytes(7, 0x41), f.addr);
  a.send(Bytes(7, 0x42), f.addr);
  Bytes big = data_datagram(9, std::string(1500 - 24, 'x'));
  ASSERT_EQ(big.size(), 1500u);
  a.send(big, f.addr);
  a.send(data_datagram(9, std::string(3000, 'y')), f.addr);  // longer than the receive room
  Bytes mismatch = data_datagram(9, "len");
  mismatch[6] += 1;
  a.send(mismatch, f.addr);
  a.send(data_datagram(9, "after"), f.addr);
  settle(f.io);
  auto got = read_ready(*reader);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::string(1476, 'x'));
  EXPECT_EQ(got[1], "after");
  EXPECT_EQ(f.drops(UdpDropReason::TooShort), 2u);
  EXPECT_EQ(f.drops(UdpDropReason::Truncated), 1u);
  EXPECT_EQ(f.drops(UdpDropReason::LengthMismatch), 1u);
  // One line per reason within the interval: the second short datagram is only counted.
  EXPECT_EQ(capture.count(velmora::log::Level::Warn, "udp get zc packet from buf error"), 3u);
  std::vector<std::string> errors;
  for (const auto& r : capture.records()) {
    if (r.message == "udp get zc packet from buf error") errors.push_back(r.field("e"));
  }
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_NE(errors[0].find("udp packet size too small: 7, packet: b\\\"AAAAAAA\\\""), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("header len: 3016, real len: 3024"), std::string::npos) << errors[1];
  EXPECT_NE(errors[2].find("header len: 20, real len: 27"), std::string::npos) << errors[2];
  // After the interval the next refusal is logged again, with the count of those held back.
  f.clock.advance(kUdpDropLogInterval);
  a.send(Bytes(3, 0), f.addr);
  settle(f.io);
  EXPECT_EQ(capture.count(velmora::log::Level::Warn, "udp get zc packet from buf error"), 4u);
  EXPECT_EQ(capture.records().back().field("repeated"), "2");
}

TEST(UdpListener, FullRingDropsInsteadOfStallingTheLoop) {
  Fixture f;
  Probe slow(f.io, "127.0.0.1");
  Probe other(f.io, "127.0.0.1");
  slow.send(syn(1, 1), f.addr);
  other.send(syn(2, 2), f.addr);
  settle(f.io);
  auto tunnels = f.accept_ready();
  ASSERT_EQ(tunnels.size(), 2u);
  for (int i = 0; i < 130; ++i) {
    slow.send(data_datagram(1, std::to_string(i)), f.addr);
    if (i % 32 == 31) settle(f.io);  // stay below the socket's receive buffer
  }
  other.send(data_datagram(2, "served"), f.addr);
  settle(f.io);
  EXPECT_EQ(f.drops(UdpDropReason::RingFull), 2u);
  auto [r1, w1] = tunnels[0]->split();
  auto [r2, w2] = tunnels[1]->split();
  auto got = read_ready(*r1);
  ASSERT_EQ(got.size(), 128u);
  EXPECT_EQ(got.front(), "0");
  EXPECT_EQ(got.back(), "127");
  EXPECT_EQ(read_ready(*r2), std::vector<std::string>{"served"});
}

TEST(UdpListener, LocalHolePunchRequests) {
  Fixture v4("udp://127.0.0.1:0");
  Fixture v6("udp://[::1]:0");
  Probe target4(v4.io, "127.0.0.1");
  Probe target6(v6.io, "::1");
  auto v4_request = [&](std::size_t extra, std::size_t payload = 6) {
    Bytes b(8 + payload + extra, 0xEE);
    UDPTunnelHeader{99, 6, 0, static_cast<std::uint16_t>(payload + extra)}.write(b.data());
    auto ip = target4.local().address().to_v4().to_bytes();
    if (payload >= 6) {
      std::copy(ip.begin(), ip.end(), b.begin() + 8);
      b[12] = static_cast<std::uint8_t>(target4.local().port());
      b[13] = static_cast<std::uint8_t>(target4.local().port() >> 8);
    }
    return b;
  };
  auto v6_request = [&](std::size_t payload) {
    Bytes b(8 + payload, 0xEE);
    UDPTunnelHeader{99, 7, 0, static_cast<std::uint16_t>(payload)}.write(b.data());
    auto ip = target6.local().address().to_v6().to_bytes();
    std::copy(ip.begin(), ip.begin() + std::min<std::size_t>(16, payload), b.begin() + 8);
    if (payload >= 18) {
      b[24] = static_cast<std::uint8_t>(target6.local().port());
      b[25] = static_cast<std::uint8_t>(target6.local().port() >> 8);
    }
    return b;
  };
  auto punches = [](Probe& target, std::uint16_t from_port) {
    std::size_t n = 0;
    for (const auto& d : target.recv_all()) {
      EXPECT_EQ(d.from.port(), from_port);
      EXPECT_EQ(d.bytes.size(), 40u);
      EXPECT_EQ(UDPTunnelHeader::read(d.bytes.data()), (UDPTunnelHeader{1, 5, 0, 32}));
      ++n;
    }
    return n;
  };

  struct Case {
    const char* name;
    Fixture& listener;
    std::string from;
    Bytes request;
    Probe& target;
    std::optional<UdpDropReason> refused;
  };
  Case cases[] = {
      {"v4 from 127.0.0.1", v4, "127.0.0.1", v4_request(0), target4, std::nullopt},
      {"v4 from 127.8.9.10", v4, "127.8.9.10", v4_request(0), target4, std::nullopt},
      {"v4 with extra bytes", v4, "127.0.0.1", v4_request(5), target4, std::nullopt},
      {"v4 with 5 bytes", v4, "127.0.0.1", v4_request(0, 5), target4, UdpDropReason::HolePunchShort},
      {"v4 from ::1", v6, "::1", v4_request(0), target4, UdpDropReason::HolePunchWrongFamily},
      {"v6 from ::1", v6, "::1", v6_request(18), target6, std::nullopt},
      {"v6 with 17 bytes", v6, "::1", v6_request(17), target6, UdpDropReason::HolePunchShort},
      {"v6 from 127.0.0.1", v4, "127.0.0.1", v6_request(18), target6, UdpDropReason::HolePunchWrongFamily},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probe from(c.listener.io, c.from);
    const auto before = c.listener.listener->drop_counts();
    from.send(c.request, c.listener.addr);
    settle(c.listener.io);
    settle(v4.io);
    settle(v6.io);
    EXPECT_EQ(punches(c.target, c.listener.addr.port()), c.refused ? 0u : 1u);
    if (c.refused) {
      EXPECT_EQ(c.listener.listener->drop_counts().get(*c.refused), before.get(*c.refused) + 1);
    }
    EXPECT_TRUE(from.recv_all().empty());
  }

  // A fixed rate bound: 100 requests at once are served, the next one waits for the clock.
  Probe from(v4.io, "127.0.0.1");
  for (int i = 0; i < 101; ++i) {
    from.send(v4_request(0), v4.addr);
    if (i % 32 == 31) settle(v4.io);
  }
  settle(v4.io);
  EXPECT_EQ(punches(target4, v4.addr.port()), 97u);  // 3 tokens went to the cases above
  EXPECT_EQ(v4.drops(UdpDropReason::HolePunchRate), 4u);
  v4.clock.advance(std::chrono::seconds(1));
  from.send(v4_request(0), v4.addr);
  settle(v4.io);
  EXPECT_EQ(punches(target4, v4.addr.port()), 1u);
}

stun::StunMessage decoded(const Bytes& bytes) {
  auto m = stun::decode_stun_message(bytes);
  EXPECT_TRUE(m);
  return m ? m.value() : stun::StunMessage{};
}

TEST(UdpListener, StunResponderAnswersMarkedRequests) {
  Fixture f;
  Probe client(f.io, "127.0.0.1");
  auto request = [](stun::TransactionId tid, stun::StunMessageClass cls = stun::StunMessageClass::Request,
                    std::optional<stun::ChangeRequest> change = std::nullopt, std::uint16_t method = 1) {
    stun::StunMessage m;
    m.message_class = cls;
    m.method = method;
    m.transaction_id = tid;
    if (change) m.add(*change);
    return *stun::encode_stun_message(m);
  };
  const auto tid = stun::make_marked_transaction_id(0x11223344);

  client.send(request(tid), f.addr);
  settle(f.io);
  auto answers = client.recv_all();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].from.port(), f.addr.port());
  stun::StunMessage answer = decoded(answers[0].bytes);
  EXPECT_EQ(answer.message_class, stun::StunMessageClass::SuccessResponse);
  EXPECT_EQ(answer.method, stun::kBindingMethod);
  EXPECT_EQ(answer.transaction_id, tid);
  ASSERT_EQ(answer.attributes.size(), 1u);
  ASSERT_NE(answer.first<stun::XorMappedAddress>(), nullptr);
  EXPECT_EQ(answer.first<stun::XorMappedAddress>()->address,
            (stun::TransportAddress{client.local().address(), client.local().port()}));

  // Bytes 4-7 of the answer's id are zero whatever the request had there.
  auto odd = tid;
  odd[4] = 1, odd[5] = 2, odd[6] = 3, odd[7] = 4;
  client.send(request(odd), f.addr);
  // Any class and method with the marker is answered.
  client.send(request(tid, stun::StunMessageClass::Indication), f.addr);
  client.send(request(tid, stun::StunMessageClass::Request, std::nullopt, 0x003), f.addr);
  settle(f.io);
  answers = client.recv_all();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(decoded(answers[0].bytes).transaction_id, tid);

  // CHANGE-REQUEST with the change-port flag: the answer comes from another port.
  client.send(request(tid, stun::StunMessageClass::Request, stun::ChangeRequest{false, true}), f.addr);
  settle(f.io);
  answers = client.recv_all();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0].from.port(), f.addr.port());
  EXPECT_EQ(decoded(answers[0].bytes).first<stun::XorMappedAddress>()->address.port, client.local().port());

  // Without the marker, or broken: no answer, counted.
  auto foreign = tid;
  foreign[0] ^= 0xFF;
  client.send(request(foreign), f.addr);
  Bytes broken = request(tid);
  broken.insert(broken.end(), {0x00, 0x01, 0x00, 0x08, 0x00, 0x03, 0x00, 0x00, 0, 0, 0, 0});  // family 3
  broken[3] = 12;
  client.send(broken, f.addr);
  settle(f.io);
  EXPECT_TRUE(client.recv_all().empty());
  EXPECT_EQ(f.drops(UdpDropReason::StunNotMarked), 1u);
  EXPECT_EQ(f.drops(UdpDropReason::StunDecode), 1u);
}

// A marked STUN response is never answered, whatever its class: the answers of a listener carry the marker, so two
// listeners that answered them would answer each other for ever once one datagram named the other as its source.
// Here the first response leaves from listener b's own socket towards a.
TEST(UdpListener, MarkedResponsesAreNotAnsweredSoTwoListenersCannotAnswerEachOther) {
  velmora::log::ScopedLogCapture capture;
  Fixture a;
  UdpTunnelListener b(Url::parse("udp://127.0.0.1:0").value(), a.clock);
  auto listened = start(a.io, b.listen());
  settle(a.io);
  ASSERT_TRUE(listened.done() && listened.take());
  for (auto cls : {stun::StunMessageClass::SuccessResponse, stun::StunMessageClass::ErrorResponse}) {
    stun::StunMessage m;
    m.message_class = cls;
    m.transaction_id = stun::make_marked_transaction_id(0x01020304);
    m.add(stun::XorMappedAddress{{a.addr.address(), a.addr.port()}});
    b.socket()->send_to(asio::buffer(*stun::encode_stun_message(m)), a.addr);
  }
  // Bounded: two listeners answering each other never leave the context idle.
  a.io.restart();
  a.io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(capture.count("udp respond stun packet done"), 0u);
  EXPECT_EQ(a.drops(UdpDropReason::StunResponse), 2u);
  EXPECT_EQ(b.drop_counts().get(UdpDropReason::StunResponse), 0u);  // nothing came back to b
  b.socket()->close();  // ends b's receive loop, so that it may go
  settle(a.io);
}

// What the listener writes to the node's log for each kind of datagram, driven from raw sockets: the level, the
// text and the named fields of every line. The clock moves past the drop lines' interval before each case, so no
// line is held back by the rate limit of an earlier one.
TEST(UdpListener, EachDatagramKindLogsItsOwnLine) {
  using velmora::log::Level;
  Fixture v4("udp://127.0.0.1:0");
  Fixture v6("udp://[::1]:0");
  Probe a(v4.io, "127.0.0.1");
  Probe b(v6.io, "::1");
  Probe target(v4.io, "127.0.0.1");
  a.send(syn(7, 70), v4.addr);
  settle(v4.io);
  a.recv_all();
  {
    // Every call of accept names the listener's URL with the port it is bound to: the one that takes the tunnel
    // and the one left waiting.
    velmora::log::ScopedLogCapture capture;
    ASSERT_EQ(v4.accept_ready().size(), 1u);
    EXPECT_EQ(capture.count(Level::Info, "start udp accept: Url { url: \"udp://127.0.0.1:" +
                                             std::to_string(v4.addr.port()) + "\" }"),
              2u);
  }
  const std::string a_text = "127.0.0.1:" + std::to_string(a.local().port());
  const std::string b_text = "[::1]:" + std::to_string(b.local().port());
  const std::string target_text = "127.0.0.1:" + std::to_string(target.local().port());

  auto hole_punch = [&](std::uint8_t type, std::size_t payload) {
    Bytes d(8 + payload, 0);
    UDPTunnelHeader{0, type, 0, static_cast<std::uint16_t>(payload)}.write(d.data());
    if (type == 6 && payload >= 6) {
      auto ip = target.local().address().to_v4().to_bytes();
      std::copy(ip.begin(), ip.end(), d.begin() + 8);
      d[12] = static_cast<std::uint8_t>(target.local().port());
      d[13] = static_cast<std::uint8_t>(target.local().port() >> 8);
    }
    return d;
  };
  auto stun_request = [](stun::TransactionId tid, Bytes tail = {},
                         stun::StunMessageClass cls = stun::StunMessageClass::Request) {
    stun::StunMessage m;
    m.message_class = cls;
    m.transaction_id = tid;
    Bytes out = *stun::encode_stun_message(m);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  const auto marked = stun::make_marked_transaction_id(0x0A0B0C0D);
  auto unmarked = marked;
  unmarked[0] ^= 0xFF;
  Bytes broken_stun = stun_request(marked, {0x00, 0x01, 0x00, 0x08, 0x00, 0x03, 0x00, 0x00, 0, 0, 0, 0});
  broken_stun[3] = 12;  // the attribute is announced: MAPPED-ADDRESS of family 3

  struct Line {
    Level level;
    std::string message;                                       // exact, or the beginning when `prefix`
    std::vector<std::pair<std::string, std::string>> fields;  // exact, or the beginning when the value ends in "..."
    bool prefix = false;
  };
  struct Case {
    const char* name;
    Fixture& listener;
    Probe& from;
    Bytes datagram;
    std::vector<Line> lines;  // each logged once
  };
  Bytes short_syn = syn(5, 6);
  short_syn.resize(12);
  UDPTunnelHeader{5, 1, 0, 4}.write(short_syn.data());
  Bytes punch = hole_punch(5, 4);
  UDPTunnelHeader{9, 5, 0, 4}.write(punch.data());
  Bytes to_port_zero = hole_punch(6, 6);  // 127.0.0.1:0: no datagram can be sent there
  to_port_zero[12] = to_port_zero[13] = 0;
  const std::string marked_hex = "74776e6b000000000a0b0c0d";
  Case cases[] = {
      {"syn", v4, a, syn(0x01020304, 1),
       {{Level::Info, "udp connection accept handling", {{"conn_id", "16909060"}, {"remote_addr", a_text}}},
        {Level::Debug, "udp build tunnel for listener", {}},
        {Level::Info, "udp connection accept done",
         {{"info", "Some(TunnelInfo { tunnel_type: \"udp\", local_addr: Some(Url { url: \"udp://127.0.0.1:0\" }), "
                   "remote_addr: Some(Url { url: \"udp://" + a_text + "\" }), resolved_remote_addr: Some(Url { url: "
                   "\"udp://" + a_text + "\" }) })"}}}}},
      {"syn of 12 bytes", v4, a, short_syn, {{Level::Warn, "udp syn packet payload len not match: 4, packet: ", {}, true}}},
      {"hole punch datagram", v4, a, punch,
       {{Level::Trace, "udp forward packet ignore hole punch packet",
         {{"header", "UDPTunnelHeader { conn_id: 9, msg_type: HolePunch(5), padding: 0, len: 4 }"}}}}},
      {"v4 request served", v4, a, hole_punch(6, 6),
       {{Level::Debug, "udp forward packet send hole punch packet", {{"dst_addr", target_text}}}}},
      {"v4 request that cannot be sent", v4, a, to_port_zero,
       {{Level::Error, "udp send hole punch packet error",
         {{"e", "IOError(Os { code: 22, message: \"Invalid argument\" })"}}},
        {Level::Debug, "udp forward packet send hole punch packet", {{"dst_addr", "127.0.0.1:0"}}}}},
      {"v4 request of 5 bytes", v4, a, hole_punch(6, 5), {{Level::Warn, "invalid v4 hole punch packet", {}}}},
      {"v4 request from ::1", v6, b, hole_punch(6, 6),
       {{Level::Warn, "v4 hole punch packet should be sent from ipv4", {{"addr", b_text}}}}},
      {"v6 request from 127.0.0.1", v4, a, hole_punch(7, 18),
       {{Level::Warn, "v6 hole punch packet should be sent from ipv6", {{"addr", a_text}}}}},
      {"v6 request of 17 bytes", v6, b, hole_punch(7, 17), {{Level::Warn, "invalid v6 hole punch packet", {}}}},
      {"data without a connection", v4, target, data_datagram(7, "x"),
       {{Level::Trace, "udp forward packet error, connection not found",
         {{"header", "UDPTunnelHeader { conn_id: 7, msg_type: Data(3), padding: 0, len: 17 }"}}}}},
      {"sack to a connection", v4, a, sack(7, 70),
       {{Level::Trace, "udp forward packet error", {{"e", "InvalidPacket(\"not data packet\")"}}}}},
      {"marked stun request", v4, a, stun_request(marked),
       {{Level::Debug, "udp forward packet ignore stun packet", {}},
        {Level::Debug, "udp respond stun packet done",
         {{"addr", a_text},
          {"req_msg", "StunMessage { class: Request, method: 1, transaction_id: " + marked_hex + ", attributes: [] }"},
          {"change_req", "false"}}}}},
      {"marked stun response", v4, a, stun_request(marked, {}, stun::StunMessageClass::SuccessResponse),
       {{Level::Error, "udp respond stun packet error", {{"e", "stun response not answered"}}}}},
      {"unmarked stun request", v4, a, stun_request(unmarked),
       {{Level::Error, "udp respond stun packet error", {{"e", "stun req tid not from tarnwick"}}}}},
      {"broken stun message", v4, a, broken_stun,
       {{Level::Error, "udp respond stun packet error",
         {{"e", "stun decode broken message error: BrokenStunMessage { class: Request, method: 1, transaction_id: " +
                    marked_hex + ", cause: StunCodecError { kind: Attribute, ..."}}}}},
      {"stun message with a byte after it", v4, a, stun_request(marked, {0}),
       {{Level::Error, "udp respond stun packet error",
         {{"e", "stun decode error: StunCodecError { kind: TrailingBytes, ..."}}}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    v4.clock.advance(kUdpDropLogInterval);
    v6.clock.advance(kUdpDropLogInterval);
    velmora::log::ScopedLogCapture capture;
    c.from.send(c.datagram, c.listener.addr);
    settle(c.listener.io);
    settle(v4.io);
    settle(v6.io);
    const auto records = capture.records();
    for (const auto& line : c.lines) {
      SCOPED_TRACE(line.message);
      std::vector<const velmora::log::CapturedRecord*> found;
      for (const auto& r : records) {
        const bool text = line.prefix ? r.message.rfind(line.message, 0) == 0 : r.message == line.message;
        if (text && r.level == line.level && r.target == "tarnwick::tunnel::udp") found.push_back(&r);
      }
      ASSERT_EQ(found.size(), 1u);
      for (const auto& [name, value] : line.fields) {
        const std::string got = found[0]->field(name);
        if (value.size() > 3 && value.ends_with("...")) {
          EXPECT_EQ(got.substr(0, value.size() - 3), value.substr(0, value.size() - 3)) << name;
        } else {
          EXPECT_EQ(got, value) << name;
        }
      }
    }
    a.recv_all();
    b.recv_all();
    target.recv_all();
  }
}

TEST(UdpListener, LateCloseEventLeavesTheReplacingConnection) {
  Fixture f;
  Probe a(f.io, "127.0.0.1");
  a.send(syn(1, 1), f.addr);
  settle(f.io);
  auto first = f.accept_ready();
  ASSERT_EQ(first.size(), 1u);
  // The first tunnel ends and a new SYN from the same address arrives before the close event is handled.
  first.clear();
  a.send(syn(2, 2), f.addr);
  settle(f.io);
  auto second = f.accept_ready();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(f.count(), 1u);
  a.send(data_datagram(2, "new"), f.addr);
  settle(f.io);
  auto [reader, writer] = second[0]->split();
  EXPECT_EQ(read_ready(*reader), std::vector<std::string>{"new"});
}

// An accepted tunnel's writer that outlives the listener sends nothing and holds no part of the socket.
TEST(UdpListener, AWriterThatOutlivesTheListenerHoldsNoSocket) {
  Fixture f;
  Probe a(f.io, "127.0.0.1");
  a.send(syn(1, 1), f.addr);
  settle(f.io);
  auto tunnels = f.accept_ready();
  ASSERT_EQ(tunnels.size(), 1u);
  a.recv_all();  // the SACK
  auto [reader, writer] = tunnels[0]->split();
  ASSERT_TRUE(writer->push(data_packet("while listening")));
  settle(f.io);
  EXPECT_EQ(a.recv_all().size(), 1u);

  std::weak_ptr<UdpSocket> socket = f.listener->socket();
  f.listener->socket()->close();  // ends the pending accept, so that the listener may go
  settle(f.io);
  f.pending.reset();
  f.listener.reset();
  settle(f.io);
  EXPECT_TRUE(socket.expired());
  auto ready = start(f.io, writer->wait_ready());
  settle(f.io);
  ASSERT_TRUE(ready.done());
  EXPECT_FALSE(ready.take());
  EXPECT_TRUE(a.recv_all().empty());
}

// The listener destroyed while its receive loop waits for the socket: the loop is cancelled and freed, and nothing
// holds the socket any more.
TEST(UdpListener, DestroyedWhileItsLoopWaitsItLeavesNoHolderOfTheSocket) {
  Fixture f;
  Probe a(f.io, "127.0.0.1");
  a.send(Bytes{1, 2, 3}, f.addr);  // too short: dropped, and the loop waits again
  settle(f.io);
  EXPECT_EQ(f.listener->drop_counts().get(UdpDropReason::TooShort), 1u);
  std::weak_ptr<UdpSocket> socket = f.listener->socket();
  f.listener.reset();
  settle(f.io);
  EXPECT_TRUE(socket.expired());
}

// The receive loop on a context of its own, run by another thread (a connection worker's): the socket waits in
// that context's poller, a SYN is answered and its tunnel accepted on the caller's context, data reaches the
// tunnel's reader there and the tunnel's writer sends through the same socket; the listener then goes without the
// socket outliving the loop. The test's context is driven until each step's event has come, within a bound.
TEST(UdpListener, AReceiveLoopOnAnotherThreadServesConnectionsOfTheCallersContext) {
  asio::io_context io{1};
  asio::io_context receive_io{1};
  auto guard = asio::make_work_guard(receive_io);
  std::thread receiver([&] { receive_io.run(); });
  velmora::async::ManualClock clock;
  clock.attach(io);
  auto listener = std::make_unique<UdpTunnelListener>(Url::parse("udp://127.0.0.1:0").value(), clock);
  listener->set_receive_executor(receive_io.get_executor());
  auto listened = start(io, listener->listen());
  settle(io);
  ASSERT_TRUE(listened.done() && listened.take());
  EXPECT_TRUE(listener->socket()->get_executor() == asio::any_io_executor(receive_io.get_executor()));
  const UdpEndpoint addr = listener->socket()->local_endpoint();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Runs the test's context until `done()` holds; false once the bound is reached.
  const auto drive_until = [&](const std::function<bool()>& done) {
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io.run_one_for(std::chrono::milliseconds(20));
      io.restart();
    }
    return true;
  };
  Probe a(io, "127.0.0.1");
  std::vector<Probe::Datagram> got;
  const auto probe_got = [&](std::size_t n) {
    return [&, n] {
      pollfd p{a.socket().native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) got.push_back(*a.recv());
      return got.size() >= n;
    };
  };

  a.send(syn(9, 90), addr);
  ASSERT_TRUE(drive_until(probe_got(1)));
  EXPECT_EQ(got[0].bytes, sack(9, 90));
  auto accepted = start(io, listener->accept());
  ASSERT_TRUE(drive_until([&] { return accepted.done(); }));
  auto tunnel = accepted.take();
  ASSERT_TRUE(tunnel);
  auto [reader, writer] = (*tunnel)->split();

  a.send(data_datagram(9, "one"), addr);
  a.send(data_datagram(9, "two"), addr);
  std::vector<std::string> read;
  ASSERT_TRUE(drive_until([&] {
    for (auto& text : read_ready(*reader)) read.push_back(text);
    return read.size() >= 2;
  }));
  EXPECT_EQ(read, (std::vector<std::string>{"one", "two"}));

  ASSERT_TRUE(writer->push(data_packet("back")));
  ASSERT_TRUE(drive_until(probe_got(2)));
  EXPECT_EQ(UDPTunnelHeader::read(got[1].bytes.data()).conn_id, 9u);

  std::weak_ptr<UdpSocket> socket = listener->socket();
  reader.reset();
  writer.reset();
  (*tunnel).reset();
  listener.reset();
  settle(io);
  guard.reset();
  receiver.join();  // the loop's cancellation ran there and it let go of the socket
  settle(io);
  EXPECT_TRUE(socket.expired());
  clock.detach(io);
}

TEST(UdpListener, BrokenSocketMakesAcceptFail) {
  Fixture f;
  auto accepted = start(f.io, f.listener->accept());
  settle(f.io);
  EXPECT_FALSE(accepted.done());
  f.listener->socket()->close();
  settle(f.io);
  ASSERT_TRUE(accepted.done());
  auto r = accepted.take();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().get<TunnelError::IOError>(), nullptr);
  EXPECT_EQ(f.count(), 0u);  // the counter still answers
}

TEST(UdpListener, ListenOnceAndDeviceNames) {
  Fixture f;
  auto again = start(f.io, f.listener->listen());
  settle(f.io);
  ASSERT_TRUE(again.done());
  auto r = again.take();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().get<TunnelError::InternalError>(), nullptr);

  struct Case {
    const char* url;
    bool not_utf8;
  };
  for (const auto& c : {Case{"udp://127.0.0.1:0/%ff", true}, Case{"udp://127.0.0.1:0/no%20such%20dev", false}}) {
    SCOPED_TRACE(c.url);
    UdpTunnelListener l(Url::parse(c.url).value(), f.clock);
    auto listened = start(f.io, l.listen());
    settle(f.io);
    ASSERT_TRUE(listened.done());
    auto lr = listened.take();
    ASSERT_FALSE(lr);
    if (c.not_utf8) {
      EXPECT_NE(lr.error().get<TunnelError::InvalidAddr>(), nullptr);
    } else {
      // The device "no such dev" (percent-decoded) is looked up and does not exist.
      ASSERT_NE(lr.error().get<TunnelError::IOError>(), nullptr);
      EXPECT_EQ(lr.error().get<TunnelError::IOError>()->error.value(), ENODEV);
    }
  }

  // The device a listener's socket is bound to, as the socket tells it: none on the wildcard address, whatever the
  // path (a wildcard socket is never bound to an interface); the percent-decoded name of the path otherwise.
  struct Bound {
    const char* url;
    const char* device;
  };
  for (const auto& c : {Bound{"udp://0.0.0.0:0", ""}, Bound{"udp://0.0.0.0:0/", ""}, Bound{"udp://0.0.0.0:0/lo", ""},
                        Bound{"udp://127.0.0.1:0/%6c%6F", "lo"}}) {
    SCOPED_TRACE(c.url);
    UdpTunnelListener l(Url::parse(c.url).value(), f.clock);
    auto listened = start(f.io, l.listen());
    settle(f.io);
    ASSERT_TRUE(listened.done());
    ASSERT_TRUE(listened.take());
    char name[IFNAMSIZ + 1] = {};
    socklen_t len = IFNAMSIZ;
    ASSERT_EQ(::getsockopt(l.socket()->native_handle(), SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
    EXPECT_EQ(std::string(name, strnlen(name, len)), c.device);
    l.socket()->close();  // ends its receive loop, so that the listener may go
    settle(f.io);
  }
}

}  // namespace
}  // namespace tarnwick::tunnel
