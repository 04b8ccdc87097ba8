// The secure web tunnel's pieces: the message-1 packet's bytes, message 2 as outside code (dissononce, in the fuzz
// corpus) wrote it and its broken forms, secure datagrams as python3-cryptography sealed them (in the corpus), the
// round trip between the node's and the server's directions, a send on an invalidated session, and split twice.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <array>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tarnwick/noise/protocols.hpp"
#include "tarnwick/tunnel/ring.hpp"
#include "tarnwick/web_client/security.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::web_client {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// Reads a stored packet whole, in binary mode so that no byte is translated. A missing file is
// recorded as a test failure and yields empty bytes, because ADD_FAILURE does not end the calling
// test.
Bytes corpus_file(const std::string& target, const std::string& name) {
  const auto path = velmora::testing::component_dir() / "tests/fuzz/corpus" / target / name;
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "missing corpus file " << path;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A corpus entry: its first byte is the packet kind, the rest the packet.
tunnel::ZCPacket packet_of(const Bytes& entry) {
  // The kind byte is used as it stands here, while the fuzz targets reduce it modulo 5; for 0 to 4
  // both give the same kind.
  return tunnel::ZCPacket(tunnel::ByteBuf::copy_from(std::span<const std::uint8_t>(entry).subspan(1)),
                          static_cast<tunnel::ZCPacketType>(entry.at(0)));
}

// Brings a handshake to the point where message 2 can be read. The private key is the fixed run 1,
// 2, 3 and so on, because a stored reply opens only for the ephemeral key it was made for; a
// random key would make the valid files fail.
noise::HandshakeState initiator_with_fixed_ephemeral() {
  noise::Key ephemeral{};
  for (std::size_t i = 0; i < ephemeral.size(); ++i) ephemeral[i] = static_cast<std::uint8_t>(i + 1);
  noise::HandshakeConfig config;
  config.params = noise::parse_params(noise::kWebClientProtocol).value();
  config.initiator = true;
  config.prologue = noise::bytes_of_label(noise::kWebClientPrologue);
  config.fixed_ephemeral = noise::KeyPair::from_private(ephemeral);
  auto state = noise::HandshakeState::create(config);
  EXPECT_TRUE(state);
  std::array<std::uint8_t, kMsg1BufferLen> msg1{};
  // Message 1 must be written before message 2 can be read. Its bytes are dropped, since the
  // stored replies already answer them. With an empty payload it is 32 bytes long, the size of the
  // key that build_noise_msg1_packet takes.
  auto n = state->write_message({}, msg1);
  EXPECT_TRUE(n && *n == 32);
  return std::move(*state);
}

// The bytes count up from 0xA0, the same key the receiving fuzz target uses, so one set of sealed
// files opens in both places.
peers::RootKey corpus_root_key() {
  peers::RootKey root{};
  for (std::size_t i = 0; i < root.size(); ++i) root[i] = static_cast<std::uint8_t>(0xA0 + i);
  return root;
}

// The 64 bytes are a 16-byte header, the 16-byte marker and the 32-byte key, in that order.
TEST(WebSecurity, MessageOneIsSixtyFourBytesBehindTheHeadRoom) {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x5A);
  const tunnel::ZCPacket packet = build_noise_msg1_packet(key);
  ASSERT_EQ(packet.kind(), tunnel::ZCPacketType::NIC);
  // bytes() includes the head room of the packet's kind, so it has to be skipped before offsets
  // into the message mean anything.
  const auto bytes = packet.bytes().subspan(tunnel::head_room(packet.kind()));
  ASSERT_EQ(bytes.size(), 64u);
  const auto header = packet.peer_manager_header().value();
  // The last value is the payload length without the header: 16 bytes of marker plus 32 of key
  // give 48.
  EXPECT_EQ(header, (tunnel::PeerManagerHeader{0, 0, 1, 0, 1, 0, 48}));
  EXPECT_EQ(std::string(bytes.begin() + 16, bytes.begin() + 32), std::string(kWebNoiseMarker));
  EXPECT_TRUE(std::equal(key.begin(), key.end(), bytes.begin() + 32));
}

TEST(WebSecurity, MessageTwoAsOutsideCodeWroteItAndItsBrokenForms) {
  struct Case {
    const char* file;
    const char* error;  // empty: the root key 0, 1, ..., 31
  };
  // The two wrong key lengths fail at different steps: 31 bytes decrypt and are then refused by
  // the length check, while 33 already fail in the Noise read.
  const Case cases[] = {
      {"valid-kind0", ""},
      {"valid-kind3", ""},
      {"valid-kind4", ""},
      {"key-31", "invalid packet. msg: invalid web secure root key len: 31"},
      {"key-33", "invalid packet. msg: read noise msg2 failed: "},
      {"no-marker", "invalid packet. msg: invalid noise msg2 magic"},
      {"short", "invalid packet. msg: noise msg2 packet too short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Each case gets its own handshake, because reading message 2 moves the state on and it could
    // not read another one.
    noise::HandshakeState state = initiator_with_fixed_ephemeral();
    auto root = read_noise_msg2(state, packet_of(corpus_file("node_web_noise_msg2", c.file)));
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(root) << root.error().message();
      // The stored root key holds its own indexes, so a shifted or reordered byte shows up at its
      // position.
      for (std::size_t i = 0; i < root->size(); ++i) EXPECT_EQ((*root)[i], i);
    } else {
      ASSERT_FALSE(root);
      // The message is cut to the expected text's length, so a row that ends in a colon leaves the
      // reason after it open.
      EXPECT_EQ(root.error().message().substr(0, std::string(c.error).size()), c.error);
    }
  }
}

TEST(WebSecurity, SecurePacketsAsOutsideCodeSealedThem) {
  struct Case {
    const char* file;
    const char* error;  // empty: the inner "ping" packet
  };
  // "short" is refused before decryption and "inner-too-short" only after it succeeded, hence the
  // two different messages. A packet for the other direction and one without its tail both end as
  // a decrypt failure.
  const Case cases[] = {
      {"valid-kind0", ""},
      {"valid-kind1", ""},
      {"valid-kind4", ""},
      {"later-epoch", ""},
      {"inner-too-short", "invalid packet. msg: decrypted secure packet too short"},
      {"wrong-direction", "invalid packet. msg: secure datagram decrypt failed: "},
      {"no-tail", "invalid packet. msg: secure datagram decrypt failed: "},
      {"short", "invalid packet. msg: secure packet too short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // A new session for each file keeps the replay record and epoch of one case from affecting the
    // next.
    WebSecureSessionHolder holder(corpus_root_key(), "aes-gcm", velmora::async::real_clock());
    auto inner = unwrap_secure_packet(holder, packet_of(corpus_file("node_web_secure_receive", c.file)));
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(inner) << inner.error().message();
      EXPECT_EQ(inner->kind(), tunnel::ZCPacketType::DummyTunnel);
      const auto header = inner->peer_manager_header().value();
      EXPECT_EQ(header.packet_type, 8);
      EXPECT_EQ(std::string(inner->payload().begin(), inner->payload().end()), "ping");
    } else {
      ASSERT_FALSE(inner);
      EXPECT_EQ(inner.error().message().substr(0, std::string(c.error).size()), c.error);
    }
  }
}

// Seals on the node's side and opens on the server's, both under one root key, then offers the
// same bytes back to the node.
TEST(WebSecurity, TheNodesPacketsOpenOnTheServersSideWhateverTheirOuterHeaderSays) {
  velmora::async::ManualClock clock;
  WebSecureSessionHolder node(corpus_root_key(), "aes-gcm", clock);
  WebSecureSessionHolder server(corpus_root_key(), "aes-gcm", clock);
  // The role selects the direction a holder seals and opens for. Left at its default, the server
  // would act as a second node and refuse the packets, as the reflected one below is refused.
  server.role = 1;
  // 16 is a bare inner header, the smallest inner packet accepted; 17 adds one byte of payload.
  for (std::size_t m : {16u, 17u, 1248u}) {
    SCOPED_TRACE(m);
    Bytes inner(m);
    for (std::size_t i = 0; i < m; ++i) inner[i] = static_cast<std::uint8_t>(i * 7);
    // A TCP packet: its 4 bytes of head room are not part of what is sent.
    Bytes tcp(4, 0xEE);
    tcp.insert(tcp.end(), inner.begin(), inner.end());
    const tunnel::ZCPacket out(tunnel::ByteBuf::copy_from(std::span<const std::uint8_t>(tcp)), tunnel::ZCPacketType::TCP);
    auto sealed = wrap_secure_packet(node, out);
    ASSERT_TRUE(sealed);
    // The sealed packet starts with 20 bytes of head room that are not sent; the outer header
    // follows them.
    const auto wire = sealed->bytes().subspan(20);
    // Outer header, inner packet and tail: for m = 17 that is 16 + 17 + 28 = 61 bytes. The 4 bytes
    // of TCP head room must not be counted.
    ASSERT_EQ(wire.size(), 16 + m + 28);
    // The outer length covers the inner packet but not the 28-byte tail.
    EXPECT_EQ(sealed->peer_manager_header()->len, m);
    EXPECT_EQ(sealed->peer_manager_header()->flags, 1);
    // The outer header is scribbled over: only the length counts.
    Bytes received(wire.begin(), wire.end());
    // Overwrites bytes 0 to 11 of the 16-byte header and leaves the last four, which hold the
    // length.
    for (int i = 0; i < 12; ++i) received[i] = static_cast<std::uint8_t>(0x90 + i);
    // The bytes begin right at the outer header, so they are passed as a kind without head room.
    auto opened = unwrap_secure_packet(server, tunnel::ZCPacket(tunnel::ByteBuf::copy_from(
                                                                    std::span<const std::uint8_t>(received)),
                                                                tunnel::ZCPacketType::DummyTunnel));
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(Bytes(opened->bytes().begin(), opened->bytes().end()), inner);
    // The node never accepts its own direction back.
    auto reflected = unwrap_secure_packet(node, tunnel::ZCPacket(tunnel::ByteBuf::copy_from(
                                                                    std::span<const std::uint8_t>(received)),
                                                                tunnel::ZCPacketType::DummyTunnel));
    EXPECT_FALSE(reflected);
  }
}

TEST(WebSecurity, ASendOnAnInvalidatedSessionFailsInsteadOfVanishing) {
  auto [near, far] = tunnel::create_ring_tunnel_pair();
  auto [stream, sink] = near->split();
  // The tunnel shares this holder, so the test can spoil the session from outside while the tunnel
  // goes on using it.
  auto holder = std::make_shared<WebSecureSessionHolder>(corpus_root_key(), "aes-gcm", velmora::async::real_clock());
  WebSecureTunnel secure(std::nullopt, std::move(stream), std::move(sink), holder);
  auto [secure_stream, secure_sink] = secure.split();
  // A first push that succeeds shows the tunnel works, so the later refusal can only come from the
  // invalidated session.
  ASSERT_TRUE(secure_sink->push(tunnel::ZCPacket::from_payload(std::string_view("hello"))));
  // Ten refused packets in a row invalidate the session.
  for (int i = 0; i < 10; ++i) {
    // Header, 8 bytes and tail make 52 bytes, long enough to pass the length check and fail in
    // decryption.
    Bytes junk(16 + 8 + 28, static_cast<std::uint8_t>(i));
    (void)unwrap_secure_packet(*holder, tunnel::ZCPacket(tunnel::ByteBuf::copy_from(std::span<const std::uint8_t>(junk)),
                                                         tunnel::ZCPacketType::DummyTunnel));
  }
  ASSERT_TRUE(holder->session.is_invalidated());
  auto refused = secure_sink->push(tunnel::ZCPacket::from_payload(std::string_view("hello")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "internal error secure datagram encrypt failed: session invalidated");
}

// The packet loop's plain-call path: a good packet comes out of try_next; a refused one is not lost there but kept
// as the error the next next() gives, ahead of anything behind it.
TEST(WebSecurity, APacketRefusedOnThePlainCallPathIsTheNextItemsError) {
  asio::io_context io;
  auto [near, far] = tunnel::create_ring_tunnel_pair();
  auto [stream, sink] = near->split();
  auto [far_stream, far_sink] = far->split();
  WebSecureTunnel secure(std::nullopt, std::move(stream), std::move(sink),
                         std::make_shared<WebSecureSessionHolder>(corpus_root_key(), "aes-gcm",
                                                                  velmora::async::real_clock()));
  WebSecureSessionHolder server(corpus_root_key(), "aes-gcm", velmora::async::real_clock());
  server.role = 1;
  auto [secure_stream, secure_sink] = secure.split();
  // Builds what the server would send: the inner header is filled in before sealing, because it is
  // encrypted along with the text.
  auto sealed = [&](std::string_view text) {
    tunnel::ZCPacket p = tunnel::ZCPacket::from_payload(text);
    p.fill_peer_manager_header(1, 1, tunnel::PacketType::Data);
    return std::move(wrap_secure_packet(server, p)).value();
  };
  ASSERT_TRUE(far_sink->push(sealed("first")));
  Bytes junk(16 + 8 + 28, 0x33);
  ASSERT_TRUE(far_sink->push(tunnel::ZCPacket(tunnel::ByteBuf::copy_from(std::span<const std::uint8_t>(junk)),
                                              tunnel::ZCPacketType::DummyTunnel)));
  ASSERT_TRUE(far_sink->push(sealed("third")));
  auto first = secure_stream->try_next();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(first->payload().begin(), first->payload().end()), "first");
  // try_next has no way to report an error, so the junk packet looks like nothing there; the two
  // checks below show that something is being held.
  EXPECT_FALSE(secure_stream->try_next());
  EXPECT_TRUE(secure_stream->holds_packet());
  EXPECT_FALSE(secure_stream->wait_readable());
  auto second = velmora::testing::run_coro(io, secure_stream->next());
  // The outer layer says that an item came, the inner one that this item is an error.
  ASSERT_TRUE(second && !*second);
  // 51 is the length of the expected text; the reason that follows it is left open.
  EXPECT_EQ(second->error().message().substr(0, 51), "invalid packet. msg: secure datagram decrypt failed");
  // The error is given once, and a single refused packet does not end the session: the one behind
  // it still opens.
  auto third = secure_stream->try_next();
  ASSERT_TRUE(third);
  EXPECT_EQ(std::string(third->payload().begin(), third->payload().end()), "third");
}

TEST(WebSecurityDeathTest, ASecondSplitIsAProgrammingError) {
  auto [near, far] = tunnel::create_ring_tunnel_pair();
  auto [stream, sink] = near->split();
  auto holder = std::make_shared<WebSecureSessionHolder>(corpus_root_key(), "aes-gcm", velmora::async::real_clock());
  WebSecureTunnel secure(std::nullopt, std::move(stream), std::move(sink), holder);
  auto halves = secure.split();
  // EXPECT_DEATH runs the second split in a child process, so the abort does not take the test
  // program down; the text is matched against the child's error output.
  EXPECT_DEATH((void)secure.split(), "split can only be called once");
}

}  // namespace
}  // namespace tarnwick::web_client
