// Live handshakes with Debian's python3-dissononce: XX and IK, our engine in both roles, with the node's own
// prologues. Both sides must read each other's payloads and end with the same handshake hash after every message
// and with each other's static keys.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick/noise/noise.hpp"
#include "tarnwick/noise/protocols.hpp"
#include "velmora/base/byte_order.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/setup_error.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace {

using namespace tarnwick::noise;
using Bytes = std::vector<std::uint8_t>;

// A listening loopback socket and the one connection the Python peer opens to it.
class Loopback {
 public:
  // Leaves sin_port at 0 so that the kernel picks a free port, then reads the choice back with
  // getsockname. The socket already listens when the constructor returns, so a peer started
  // afterwards can connect even before accept_peer() runs.
  Loopback() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 1) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw velmora::testing::TestSetupError(std::string("loopback listen failed: ") + std::strerror(errno));
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Loopback() {
    if (conn_fd_ >= 0) ::close(conn_fd_);
    ::close(listen_fd_);
  }
  int port() const { return port_; }

  // Waits at most 20 seconds for the connection and puts the same limit on every later receive, so
  // a stuck peer fails the test instead of hanging it.
  void accept_peer() {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) throw velmora::testing::TestSetupError("the Python peer did not connect");
    conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    timeval tv{20, 0};
    ::setsockopt(conn_fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // A frame is a 4-byte little-endian length followed by the data: 300 bytes are announced as 2c
  // 01 00 00. recv_frame() expects the same layout from the peer.
  void send_frame(const Bytes& data) {
    Bytes frame(4 + data.size());
    const std::uint32_t n = static_cast<std::uint32_t>(data.size());
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(n >> (8 * i));
    std::copy(data.begin(), data.end(), frame.begin() + 4);
    ASSERT_EQ(::send(conn_fd_, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  }
  Bytes recv_frame() {
    std::uint8_t head[4];
    read_exact(head, 4);
    const std::uint32_t n = velmora::load_le32(head);
    Bytes data(n);
    read_exact(data.data(), n);
    return data;
  }

 private:
  // TCP may deliver a frame in pieces, so this loops until n bytes are in. A result of 0 means the
  // peer closed the connection, and -1 covers errors and the receive timeout; both throw. With n =
  // 0 it returns at once, which is how an empty frame is read.
  void read_exact(std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(conn_fd_, out + got, n - got, 0);
      if (r <= 0) throw std::runtime_error("the Python peer closed or stalled");
      got += static_cast<std::size_t>(r);
    }
  }
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  int port_ = 0;
};

// The text depends on the message index alone, not on the sender, so the test knows what the peer
// must have sent: message 1 carries "payload-1" in either role.
Bytes payload_of(int index) {
  std::string text = "payload-" + std::to_string(index);
  return Bytes(text.begin(), text.end());
}

struct Case {
  std::string_view protocol;
  std::string_view prologue;
  bool we_initiate;
};

class NoiseDissononce : public ::testing::TestWithParam<Case> {};

TEST_P(NoiseDissononce, HandshakeMatchesDissononce) {
  const Case c = GetParam();
  auto params = parse_params(c.protocol);
  ASSERT_TRUE(params);
  // Both key pairs are made here, and the peer is handed its private key, so the test knows in
  // advance which static key each side must report.
  const KeyPair ours = KeyPair::generate();
  const KeyPair theirs = KeyPair::generate();
  const bool ik = params->pattern == Pattern::IK;
  const int messages = ik ? 2 : 3;

  // Must exist before the peer is started, because its port goes into the peer's arguments.
  Loopback loop;
  std::vector<std::string> argv = {velmora::testing::debian_python(),
                                   (velmora::testing::component_dir() / "tests/oracles/noise_peer.py").string(),
                                   std::to_string(loop.port()),
                                   ik ? "IK" : "XX",
                                   c.we_initiate ? "responder" : "initiator",
                                   velmora::to_hex(bytes_of_label(c.prologue)),
                                   velmora::to_hex(theirs.private_key())};
  // IK: the initiator knows the responder's key beforehand.
  if (ik && !c.we_initiate) argv.push_back(velmora::to_hex(ours.public_key()));
  velmora::testing::TempDir dir("noise-peer");
  const std::string log = (dir / "peer.err").string();
  velmora::testing::BackgroundProcess peer(argv, {}, "/dev/null", log);
  // Reads the log anew on each call, so a failure message shows what the file holds at that
  // moment.
  auto peer_log = [&] {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Caught here so that the failure also shows the peer's log, which may explain why it never
  // connected.
  try {
    loop.accept_peer();
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\n" << peer_log();
  }

  HandshakeConfig config{*params, c.we_initiate, bytes_of_label(c.prologue), ours, std::nullopt, std::nullopt};
  // An IK initiator encrypts to the responder's static key in its first message and so needs it
  // now. In the other cases our side learns the peer's key during the handshake.
  if (ik && c.we_initiate) config.remote_static = theirs.public_key();
  auto state = HandshakeState::create(config);
  ASSERT_TRUE(state) << state.error().text;
  std::vector<std::string> hashes;
  for (int i = 0; i < messages; ++i) {
    // Even messages belong to the initiator. When we respond, message 0 gives true == false, so we
    // read first, and message 1 gives false == false, so we write.
    const bool mine = (i % 2 == 0) == c.we_initiate;
    std::vector<std::uint8_t> buf(4096);
    if (mine) {
      auto n = state->write_message(payload_of(i), buf);
      ASSERT_TRUE(n) << n.error().text;
      loop.send_frame(Bytes(buf.begin(), buf.begin() + *n));
    } else {
      auto n = state->read_message(loop.recv_frame(), buf);
      ASSERT_TRUE(n) << n.error().text;
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), payload_of(i));
    }
    // Recorded after every message rather than once at the end, so a mismatch with the peer's list
    // shows at which message the two sides parted.
    hashes.push_back(velmora::to_hex(state->handshake_hash()));
  }
  EXPECT_TRUE(state->is_finished());
  EXPECT_EQ(state->remote_static(), theirs.public_key());
  // After the last handshake message the peer sends one more frame, a JSON report of the hashes it
  // saw and the static key it learned for us.
  const Bytes report_bytes = loop.recv_frame();
  const auto report = nlohmann::json::parse(std::string(report_bytes.begin(), report_bytes.end()));
  EXPECT_EQ(report.at("hashes").get<std::vector<std::string>>(), hashes);
  EXPECT_EQ(report.at("remote_static").get<std::string>(), velmora::to_hex(ours.public_key()));
  // The peer exits by itself once its report is out.
  for (int i = 0; i < 500 && peer.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above allows 500 waits of 10 ms, about 5 seconds, for the peer to end by itself
  // before stop() is called.
  EXPECT_EQ(peer.stop(std::chrono::milliseconds(100)), 0) << peer_log();
}

INSTANTIATE_TEST_SUITE_P(
    BothPatternsBothRoles, NoiseDissononce,
    ::testing::Values(Case{kPeerConnProtocol, kPeerConnPrologue, true}, Case{kPeerConnProtocol, kPeerConnPrologue, false},
                      Case{kRelayProtocol, kRelayPrologue, true}, Case{kRelayProtocol, kRelayPrologue, false}),
    [](const ::testing::TestParamInfo<Case>& param_info) {
      // Yields names such as XX_OursInitiates. GoogleTest needs them unique and made of letters,
      // digits and underscores, so the protocol string itself would not serve.
      return std::string(param_info.param.protocol == kPeerConnProtocol ? "XX" : "IK") +
             (param_info.param.we_initiate ? "_OursInitiates" : "_OursResponds");
    });

}  // namespace
