#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/mman.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "service/transport/deadline.hpp"
#include "service/transport/framed_stream.hpp"
#include "service/transport/key_exchange.hpp"
#include "service/transport/stream.hpp"
#include "velmora/async/select.hpp"
#include "velmora/testing/peak_memory.hpp"
#include "velmora/testing/run_coro.hpp"

#include "key_test_support.hpp"

namespace service::transport {
namespace {

using velmora::testing::run_coro;

using key_testing::key_of;

// A framed client connected to a plain server socket on loopback.
struct Loopback {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::optional<FramedStream> client;
  std::optional<tcp::socket> server;

  Loopback() {
    std::string remote = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    auto both = run_coro(io, [&]() -> asio::awaitable<std::pair<velmora::Result<FramedStream, IoError>, tcp::socket>> {
      auto [connected, accepted] = co_await velmora::async::join(FramedStream::connect(remote, std::nullopt, 2000),
                                                                 acceptor.async_accept(asio::use_awaitable));
      co_return std::pair{std::move(connected), std::move(accepted)};
    }());
    EXPECT_TRUE(both.first) << both.first.error().message;
    client.emplace(std::move(*both.first));
    server.emplace(std::move(both.second));
  }

  void server_write(const velmora::Bytes& bytes) { asio::write(*server, asio::buffer(bytes)); }
  void server_write_frame(const velmora::Bytes& payload) {
    ByteBuffer out;
    ASSERT_TRUE(BytesCodec().encode(payload, out));
    server_write(velmora::Bytes(out.data(), out.data() + out.size()));
  }
  velmora::Bytes server_read_frame() {
    for (;;) {
      auto frame = server_codec.decode(server_in);
      EXPECT_TRUE(frame);
      if (frame->has_value()) return std::move(**frame);
      auto room = server_in.prepare(4096);
      size_t n = server->read_some(asio::buffer(room.data(), room.size()));
      server_in.commit(n);
    }
  }
  velmora::Result<std::optional<velmora::Bytes>, IoError> next() { return run_coro(io, client->next_frame()); }
  velmora::Result<void, IoError> send(velmora::Bytes message) {
    return run_coro(io, client->send_raw(std::move(message)));
  }

  BytesCodec server_codec;
  ByteBuffer server_in;
};

velmora::Bytes seal_with(const SecretKey& key, uint64_t counter, const velmora::Bytes& plain) {
  auto nonce = counter_nonce(counter);
  velmora::Bytes out(plain.size() + 16);
  crypto_secretbox_easy(out.data(), plain.data(), plain.size(), nonce.data(), key.data());
  return out;
}

TEST(FramedStream, PlainFramesBothWays) {
  Loopback lo;
  EXPECT_EQ(lo.client->local_address().address(), asio::ip::address_v4::loopback());
  ASSERT_TRUE(lo.send(velmora::Bytes{1, 2, 3}));
  EXPECT_EQ(lo.server_read_frame(), (velmora::Bytes{1, 2, 3}));
  lo.server_write_frame(velmora::Bytes{4});
  lo.server_write_frame(velmora::Bytes(70000, 9));
  auto a = lo.next();
  ASSERT_TRUE(a && a->has_value());
  EXPECT_EQ(**a, (velmora::Bytes{4}));
  auto b = lo.next();
  ASSERT_TRUE(b && b->has_value());
  EXPECT_EQ((*b)->size(), 70000u);
}

TEST(FramedStream, SealedFramesUseTheCounterNonce) {
  Loopback lo;
  SecretKey key = key_of(0x11);
  lo.client->set_cipher(SessionCipher(key));
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(lo.send(velmora::Bytes{static_cast<uint8_t>(i)}));
  for (uint64_t i = 1; i <= 10; ++i) {
    velmora::Bytes sealed = lo.server_read_frame();
    EXPECT_EQ(sealed, seal_with(key, i, velmora::Bytes{static_cast<uint8_t>(i)})) << i;
  }
  EXPECT_EQ(counter_nonce(10)[0], 10);
  // Even an empty message is sealed.
  ASSERT_TRUE(lo.send(velmora::Bytes{}));
  EXPECT_EQ(lo.server_read_frame().size(), 16u);
}

TEST(FramedStream, ShortFramesAreNotDeliveredOnceSealed) {
  Loopback lo;
  SecretKey key = key_of(0x22);
  lo.client->set_cipher(SessionCipher(key));
  lo.server_write_frame(velmora::Bytes{0x7f});
  lo.server_write_frame(velmora::Bytes{});
  lo.server_write_frame(seal_with(key, 1, velmora::Bytes{5, 6}));
  auto r = lo.next();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, (velmora::Bytes{5, 6}));
  EXPECT_EQ(lo.client->cipher()->receive_counter(), 1u);
}

TEST(FramedStream, BadFrameFailsAndTheNextOneOpens) {
  Loopback lo;
  SecretKey key = key_of(0x33);
  lo.client->set_cipher(SessionCipher(key));
  velmora::Bytes bad = seal_with(key, 1, velmora::Bytes{1});
  bad.back() ^= 1;
  lo.server_write_frame(bad);
  lo.server_write_frame(seal_with(key, 2, velmora::Bytes{2}));
  auto first = lo.next();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "decryption error");
  auto second = lo.next();
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ(**second, (velmora::Bytes{2}));
}

TEST(FramedStream, VersionOneFrameCannotBeOpenedByItsOwnSender) {
  KeyExchangeTranscript t{velmora::Bytes(32, 1), velmora::Bytes(32, 2), 1, 1};
  auto cipher = derive_session_cipher(key_of(0x44), true, t);
  ASSERT_TRUE(cipher);
  velmora::Bytes sealed = cipher->seal(velmora::Bytes{9, 9});
  auto result = decrypt_frame_with_counter(*cipher, sealed);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "decryption error");
}

TEST(FramedStream, PeerClosingMidFrameIsAnErrorThenEndOfStream) {
  Loopback lo;
  lo.server_write(velmora::Bytes{0x28, 1, 2});  // header announces 10 bytes, only 2 arrive
  lo.server->close();
  auto r = lo.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "bytes remaining on stream");
  auto after = lo.next();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
}

TEST(FramedStream, PeerClosingBetweenFramesIsEndOfStream) {
  Loopback lo;
  lo.server_write_frame(velmora::Bytes{1});
  lo.server->close();
  auto frame = lo.next();
  ASSERT_TRUE(frame && frame->has_value());
  auto end = lo.next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

TEST(FramedStream, RefusedConnectFailsWithTheAddressText) {
  asio::io_context io;
  uint16_t port;
  {
    tcp::acceptor closed(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = closed.local_endpoint().port();
  }
  std::string remote = "127.0.0.1:" + std::to_string(port);
  auto r = run_coro(io, FramedStream::connect(remote, std::nullopt, 1000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to connect to " + remote);
}

TEST(FramedStream, AddressesWithoutAValidPortFailBeforeAnyLookup) {
  struct Case {
    std::string address, message;
  };
  // "99999" used to reach the system's lookup and connect to port 34463 (99999 modulo 65536).
  const Case cases[] = {{"127.0.0.1:99999", "invalid port value"}, {"127.0.0.1:0", "invalid port value"},
                        {"127.0.0.1:65536", "invalid port value"}, {"127.0.0.1:-1", "invalid port value"},
                        {"127.0.0.1:+80", "invalid port value"},   {"127.0.0.1: 80", "invalid port value"},
                        {"127.0.0.1:http", "invalid port value"},  {"[::1]:", "invalid port value"},
                        {"127.0.0.1", "invalid socket address"},   {":21116", "invalid socket address"}};
  asio::io_context io;
  for (const Case& c : cases) {
    auto r = run_coro(io, FramedStream::connect(c.address, std::nullopt, 1000));
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput) << c.address;
    EXPECT_EQ(r.error().message, c.message) << c.address;
  }
}

TEST(FramedStream, Ipv6AddressesConnectWithAndWithoutBrackets) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v6::loopback(), 0));
  const auto port = std::to_string(acceptor.local_endpoint().port());
  for (std::string remote : {"[::1]:" + port, "::1:" + port}) {
    auto r = run_coro(io, [&]() -> asio::awaitable<velmora::Result<FramedStream, IoError>> {
      auto [connected, accepted] = co_await velmora::async::join(FramedStream::connect(remote, std::nullopt, 1000),
                                                                 acceptor.async_accept(asio::use_awaitable));
      co_return std::move(connected);
    }());
    ASSERT_TRUE(r) << remote << ": " << r.error().message;
    EXPECT_TRUE(r->local_address().address().is_v6());
  }
}

TEST(FramedStream, LargeFramesArriveWholeAmongSmallOnes) {
  // Frames of a buffer's size and more are read straight into their own buffer; what follows them in the same
  // read must still come out as the next frames.
  Loopback lo;
  SecretKey key = key_of(0x66);
  lo.client->set_cipher(SessionCipher(key));
  std::vector<velmora::Bytes> sent;
  for (size_t size : {size_t{1}, size_t{8191} - 16, size_t{8192} - 16, size_t{8192}, size_t{3}, size_t{65536},
                      size_t{200000}, size_t{600000}, size_t{5}}) {
    velmora::Bytes plain(size);
    for (size_t i = 0; i < size; ++i) plain[i] = static_cast<uint8_t>(i * 7 + size);
    sent.push_back(plain);
  }
  velmora::Bytes wire;
  uint64_t counter = 0;
  for (const auto& plain : sent) {
    ByteBuffer out;
    ASSERT_TRUE(BytesCodec().encode(seal_with(key, ++counter, plain), out));
    wire.insert(wire.end(), out.data(), out.data() + out.size());
  }
  // Written in pieces that cut through headers and payloads alike.
  std::thread writer([&] {
    for (size_t at = 0; at < wire.size(); at += 3001) {
      asio::write(*lo.server, asio::buffer(wire.data() + at, std::min<size_t>(3001, wire.size() - at)));
    }
  });
  for (const auto& plain : sent) {
    auto r = lo.next();
    ASSERT_TRUE(r && r->has_value()) << plain.size();
    EXPECT_EQ(**r, plain) << plain.size();
  }
  writer.join();
  // And the sealed sends of large messages come out as the server's codec reads them.
  for (size_t size : {size_t{70000}, size_t{0}, size_t{9000}}) {
    velmora::Bytes plain(size, 0x5a);
    ASSERT_TRUE(run_coro(lo.io, lo.client->send_message(plain)));
    EXPECT_EQ(lo.server_read_frame(), seal_with(key, lo.client->cipher()->send_counter(), plain)) << size;
  }
}

TEST(FramedStream, PeerClosingInsideALargeFrameIsAnError) {
  Loopback lo;
  ByteBuffer out;
  ASSERT_TRUE(BytesCodec().encode(velmora::Bytes(20000, 1), out));
  lo.server_write(velmora::Bytes(out.data(), out.data() + 12000));
  lo.server->close();
  auto r = lo.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "bytes remaining on stream");
  auto after = lo.next();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
}

// A peer that resets the connection (it closes with bytes of ours unread) between frames, inside a small frame
// or inside a large one: the read fails with the system's error, and every later read answers at once, with end
// of stream or that error, never a frame. A later read waited for a readiness the socket had already reported,
// for ever.
TEST(FramedStream, ReadsAfterTheConnectionWasResetAnswerAtOnce) {
  struct Case {
    const char* name;
    velmora::Bytes from_peer;
  };
  ByteBuffer large;
  ASSERT_TRUE(BytesCodec().encode(velmora::Bytes(20000, 1), large));
  const Case cases[] = {
      {"between frames", {}},
      {"inside a small frame", {0x28, 1, 2}},  // 2 of a frame's 10 bytes
      {"inside a large frame", velmora::Bytes(large.data(), large.data() + 12000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback lo;
    ASSERT_TRUE(lo.send(velmora::Bytes(1000, 1)));  // never read by the peer, so its close resets the connection
    if (!c.from_peer.empty()) lo.server_write(c.from_peer);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lo.server->close();
    auto first = lo.next();
    ASSERT_FALSE(first);
    const std::string reset = "Connection reset by peer (os error 104)";
    EXPECT_EQ(first.error().message, reset);
    for (int i = 0; i < 4; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto later = run_coro(lo.io, with_deadline(velmora::async::real_clock(), 2000, lo.client->next_frame()));
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000)) << i;
      if (later) {
        EXPECT_FALSE(later->has_value()) << i;
      } else {
        EXPECT_EQ(later.error().message, reset) << i;
      }
    }
  }
}

// A read that fails inside a frame (here a wait given up at its time limit) ends that call; the next answers end
// of stream, and a later one reads on with the bytes already received: the frame comes out whole, small or large,
// and the frame after it as well. The server writes from the test's thread, so each half stays well within what
// the loopback socket buffers hold.
TEST(FramedStream, ReadingOnAfterAFailedReadKeepsTheFrameWhole) {
  for (size_t size : {size_t{5000}, size_t{20000}, size_t{60000}}) {
    Loopback lo;
    velmora::Bytes payload(size);
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 13 + 1);
    ByteBuffer out;
    ASSERT_TRUE(BytesCodec().encode(payload, out));
    ASSERT_TRUE(BytesCodec().encode(velmora::Bytes{4, 2}, out));
    const velmora::Bytes wire(out.data(), out.data() + out.size());
    const size_t first = size / 2;
    lo.server_write(velmora::Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(first)));
    auto next_within = [&](uint64_t ms) {
      return run_coro(lo.io, with_deadline(velmora::async::real_clock(), ms, lo.client->next_frame()));
    };
    auto cut = next_within(200);
    ASSERT_FALSE(cut) << size;
    EXPECT_EQ(cut.error().message, "deadline has elapsed");
    auto after = lo.next();
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_FALSE(after->has_value());
    lo.server_write(velmora::Bytes(wire.begin() + static_cast<std::ptrdiff_t>(first), wire.end()));
    auto whole = next_within(5000);
    ASSERT_TRUE(whole) << size << ": " << whole.error().message;
    ASSERT_TRUE(whole->has_value()) << size;
    EXPECT_EQ(**whole, payload) << size;
    auto next = next_within(5000);
    ASSERT_TRUE(next && next->has_value()) << size;
    EXPECT_EQ(**next, (velmora::Bytes{4, 2})) << size;
  }
}

TEST(FramedStream, HugeAnnouncedFrameIsNotAllocatedBeforeItsBytesArrive) {
  // A header announcing 256 MiB, followed by a few bytes and the end of the stream: the reader must not hold room
  // for the whole announced length while only a few bytes of it have come.
  Loopback lo;
  constexpr uint32_t kAnnounced = 256u << 20;
  const uint32_t header = (kAnnounced << 2) | 3;
  velmora::Bytes wire = {static_cast<uint8_t>(header), static_cast<uint8_t>(header >> 8),
                         static_cast<uint8_t>(header >> 16), static_cast<uint8_t>(header >> 24)};
  wire.resize(wire.size() + 100, 7);
  lo.server_write(wire);
  lo.server->close();
  const long before = velmora::testing::peak_resident_kib();
  auto r = lo.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "bytes remaining on stream");
  EXPECT_LT(velmora::testing::peak_resident_kib() - before, 64L << 10)
      << "KiB of peak resident growth for 100 received bytes";
}

TEST(FramedStream, UnbindableLocalAddressTriesEveryAddressThenFails) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::string remote = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  // 192.0.2.1 (a documentation address) is on no interface here, so binding to it fails.
  tcp::endpoint local(asio::ip::make_address("192.0.2.1"), 0);
  auto r = run_coro(io, FramedStream::connect(remote, local, 1000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to connect to " + remote);
}

TEST(FramedStream, NameWithSeveralAddressesFallsBackToOneThatListens) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::string remote = "localhost:" + std::to_string(acceptor.local_endpoint().port());
  auto r = run_coro(io, [&]() -> asio::awaitable<velmora::Result<FramedStream, IoError>> {
    auto [connected, accepted] = co_await velmora::async::join(FramedStream::connect(remote, std::nullopt, 1000),
                                                               acceptor.async_accept(asio::use_awaitable));
    co_return std::move(connected);
  }());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->local_address().address().is_v4());
}

TEST(FramedStream, SendTimeoutBoundsABlockedSend) {
  Loopback lo;
  lo.client->set_send_timeout_ms(300);
  auto start = std::chrono::steady_clock::now();
  auto r = lo.send(velmora::Bytes(64 << 20, 1));  // the server never reads: socket buffers fill up
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::TimedOut);
  EXPECT_EQ(r.error().message, "deadline has elapsed");
  EXPECT_GE(elapsed, std::chrono::milliseconds(250));
}

// A connection that takes no byte of a frame: the send fails with the write-zero error.
struct RefusingStream final : ByteStream {
  asio::awaitable<velmora::Result<size_t, IoError>> read_some(std::span<uint8_t>) override { co_return size_t{0}; }
  asio::awaitable<velmora::Result<size_t, IoError>> write_some(std::span<const uint8_t>) override {
    co_return size_t{0};
  }
};

// Sends that fail before or while their frame goes out. A connection that accepts nothing fails the send with the
// write-zero error "failed to write frame to transport". A message whose frame would be longer than 1,073,741,823
// bytes (with the seal's 16 bytes, when sealed) fails with "Overflow": nothing of it reaches the peer and it takes no
// nonce, so the next message is the next sealed frame the peer opens. The long messages are address space that is
// never read (the length alone refuses them), so the test needs no gigabyte of memory.
TEST(FramedStream, SendFailuresLeaveNothingOnTheWire) {
  {
    asio::io_context io;
    FramedStream refusing(std::make_unique<RefusingStream>(), {});
    for (bool sealed : {false, true}) {
      if (sealed) refusing.set_cipher(SessionCipher(key_of(0x66)));
      auto r = run_coro(io, refusing.send_raw(velmora::Bytes{1, 2, 3}));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, IoErrorKind::WriteZero);
      EXPECT_EQ(r.error().message, "failed to write frame to transport");
    }
  }
  constexpr size_t kLongest = BytesCodec::kMaxFrameLength;
  void* space = ::mmap(nullptr, kLongest + 1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(space, MAP_FAILED);
  const auto* never_read = static_cast<const uint8_t*>(space);
  struct Case {
    const char* name;
    bool sealed;
    size_t length;
  };
  for (const Case& c : {Case{"plain, one byte past the longest frame", false, kLongest + 1},
                        Case{"sealed, the seal taking it past the longest frame", true, kLongest - 15}}) {
    SCOPED_TRACE(c.name);
    Loopback lo;
    const SecretKey key = key_of(0x77);
    if (c.sealed) lo.client->set_cipher(SessionCipher(key));
    auto r = run_coro(lo.io, lo.client->send_message(std::span<const uint8_t>(never_read, c.length)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, "Overflow");
    ASSERT_TRUE(lo.send(velmora::Bytes{4, 2}));
    const velmora::Bytes expected = c.sealed ? seal_with(key, 1, velmora::Bytes{4, 2}) : velmora::Bytes{4, 2};
    EXPECT_EQ(lo.server_read_frame(), expected);
  }
  ::munmap(space, kLongest + 1);
}

// A sealed send cut off by the send timeout while its frame is going out keeps the rest of that frame queued: the
// next send writes it first, so the peer reads the two whole frames in order, sealed with the counters 1 and 2.
TEST(FramedStream, SendCutOffByItsTimeoutIsFinishedBeforeTheNextFrame) {
  Loopback lo;
  const SecretKey key = key_of(0x88);
  lo.client->set_cipher(SessionCipher(key));
  lo.client->set_send_timeout_ms(300);
  const velmora::Bytes big(64 << 20, 5);  // more than the socket buffers hold while the server reads nothing
  auto cut = lo.send(big);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "deadline has elapsed");

  std::vector<velmora::Bytes> frames;
  std::thread reader([&] {
    frames.push_back(lo.server_read_frame());
    frames.push_back(lo.server_read_frame());
  });
  lo.client->set_send_timeout_ms(0);
  auto sent = lo.send(velmora::Bytes{7});
  reader.join();
  ASSERT_TRUE(sent) << sent.error().message;
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0] == seal_with(key, 1, big));
  EXPECT_EQ(frames[1], seal_with(key, 2, velmora::Bytes{7}));
}

// A peer that goes away while a send waits for room (it read nothing and closed, so the connection is reset):
// that send fails with the system's error, and every later send fails too, at once, plain or sealed.
TEST(FramedStream, ASendThePeerRefusedFailsEveryLaterSendAtOnce) {
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    Loopback lo;
    if (sealed) lo.client->set_cipher(SessionCipher(key_of(0x99)));
    const velmora::Bytes big(16 << 20, 9);  // more than the socket buffers hold while the server reads nothing
    std::optional<velmora::Result<void, IoError>> first;
    asio::co_spawn(lo.io, [&]() -> asio::awaitable<void> { first.emplace(co_await lo.client->send_raw(big)); },
                   asio::detached);
    lo.io.restart();
    lo.io.run_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(first) << "the first send did not wait for room";
    lo.server->close();
    lo.io.restart();
    lo.io.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(first) << "the first send did not end when its peer went away";
    ASSERT_FALSE(*first);
    const std::string refusal = first->error().message;
    EXPECT_TRUE(refusal == "Broken pipe (os error 32)" || refusal == "Connection reset by peer (os error 104)")
        << refusal;
    for (const velmora::Bytes& later : {velmora::Bytes{1}, big}) {
      const auto start = std::chrono::steady_clock::now();
      auto sent = run_coro(lo.io, with_deadline(velmora::async::real_clock(), 2000, lo.client->send_raw(later)));
      ASSERT_FALSE(sent);
      EXPECT_NE(sent.error().message, "deadline has elapsed");
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    }
  }
}

TEST(FramedStream, UnboundedSendWaitsForASlowReader) {
  Loopback lo;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    velmora::Bytes frame = lo.server_read_frame();
    EXPECT_EQ(frame.size(), size_t{16} << 20);
  });
  auto r = lo.send(velmora::Bytes(16 << 20, 3));
  reader.join();
  EXPECT_TRUE(r);
}

TEST(Stream, SendsRendezvousMessagesAndOpensReplies) {
  Loopback lo;
  Stream stream(std::move(*lo.client));
  protocol::KeyExchange kx;
  kx.version = 1;
  protocol::RendezvousMessage m{kx};
  ASSERT_TRUE(run_coro(lo.io, stream.send(m)));
  EXPECT_EQ(lo.server_read_frame(), m.write_to_bytes());

  SecretKey key = key_of(0x55);
  ASSERT_TRUE(stream.set_session_key(key, true, KeyExchangeTranscript{{}, {}, 0, 0}));
  ASSERT_TRUE(run_coro(lo.io, stream.send(m)));
  EXPECT_EQ(lo.server_read_frame(), seal_with(key, 1, m.write_to_bytes()));
  lo.server_write_frame(seal_with(key, 1, velmora::Bytes{0xCA, 0x01, 0x00}));
  auto reply = run_coro(lo.io, stream.next());
  ASSERT_TRUE(reply && reply->has_value());
  EXPECT_EQ(**reply, (velmora::Bytes{0xCA, 0x01, 0x00}));

  // Installing again restarts both counters.
  ASSERT_TRUE(stream.set_session_key(key, true, KeyExchangeTranscript{{}, {}, 0, 0}));
  EXPECT_EQ(stream.tcp()->cipher()->send_counter(), 0u);
  EXPECT_EQ(stream.tcp()->cipher()->receive_counter(), 0u);
  ASSERT_TRUE(run_coro(lo.io, stream.send(m)));
  EXPECT_EQ(lo.server_read_frame(), seal_with(key, 1, m.write_to_bytes()));

  lo.server->close();
  auto end = run_coro(lo.io, stream.next());
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

}  // namespace
}  // namespace service::transport
