// Our DTLS against the openssl program over UDP on loopback: as client of `openssl s_server -dtls1_2` (with
// use_srtp) and as server of `openssl s_client -dtls1_2`, data both ways, and the SDP fingerprint check against
// a certificate openssl made.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "service/webrtc/dtls.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace service::webrtc {
namespace {

using namespace std::chrono_literals;

// Owns one loopback UDP descriptor for its lifetime. Callbacks and pump borrow the raw fd, so the
// socket has to outlive them.
struct UdpSocket {
  UdpSocket() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero here, which makes the kernel pick a free port.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("UDP socket on loopback failed");
    }
  }
  ~UdpSocket() { ::close(fd); }
  // Asks the kernel for the port, since bind was given none.
  std::uint16_t port() const {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    return ntohs(addr.sin_port);
  }
  int fd = -1;
};

// A file that doesn't exist yet reads as an empty string, so the loops that wait for a process's
// output can start before the process has created it. Each call reads the whole file again.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Carries datagrams between the socket and the transport until `done` holds or the limit passes.
bool pump(int fd, DtlsTransport& transport, std::vector<velmora::Bytes>& received, const std::function<bool()>& done,
          std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before any waiting, so one that already holds returns true without
  // touching the socket.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Some conditions watch a file that another process writes, which doesn't wake poll. The 20 ms
    // cap makes sure they are tested again soon.
    int wait_ms = 20;
    if (auto timer = transport.next_timeout()) {
      // Rounding up keeps a timer with a fraction of a millisecond left from turning into a zero
      // wait and a busy loop: 0.4 ms waits 1 ms, 7.3 ms waits 8, and 50 ms is cut to 20.
      wait_ms = std::min<int>(wait_ms, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*timer).count()));
    }
    pollfd p{fd, POLLIN, 0};
    // A datagram goes first; the timer is looked at only in a pass where poll reports nothing, and
    // it fires only once its remaining time reads zero.
    if (::poll(&p, 1, wait_ms) > 0) {
      std::uint8_t buffer[2048];
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      // The result is dropped because callers judge the outcome by the transport's state.
      // Decrypted application data ends up in `received`.
      if (n > 0) (void)transport.receive(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)), received);
    } else if (auto timer = transport.next_timeout(); timer && timer->count() == 0) {
      (void)transport.on_timer();
    }
  }
  return true;
}

// Makes a self-signed P-256 certificate with an unencrypted key (-nodes), so that openssl can load
// it without asking for a passphrase. The files live in `dir`, so this object must outlive the
// processes that read them; the tests declare it first for that reason.
struct OpensslCertificate {
  OpensslCertificate() {
    auto made = velmora::testing::run_process(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         (dir / "k.pem").string(), "-out", (dir / "c.pem").string(), "-days", "2", "-subj", "/CN=peer"});
    if (made.exit_code != 0) throw std::runtime_error("openssl req failed: " + made.err);
    auto fp = velmora::testing::run_process(
        {"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", (dir / "c.pem").string()});
    const auto eq = fp.out.find('=');
    // Takes what stands between '=' and the end of the line and puts the SDP name of the hash in
    // front. With "x=AB\n", '=' is at 1 and the newline at 4, so 4-1-1 = 2 characters are kept:
    // "AB".
    fingerprint = "sha-256 " + fp.out.substr(eq + 1, fp.out.find('\n') - eq - 1);
  }
  velmora::testing::TempDir dir;
  std::string fingerprint;
};

// `openssl s_server -dtls1_2` with the peer's certificate on a free loopback port, listening.
struct SServer {
  explicit SServer(const OpensslCertificate& peer) : out(peer.dir / "server.out"), err(peer.dir / "server.err") {
    {
      // The inner block closes the probe before s_server starts; while it was open, s_server could
      // not bind the same port.
      UdpSocket probe;  // a free port for s_server
      port = probe.port();
    }
    // s_server ends at the end of its standard input: keep that open for a while (the sleep ends by itself).
    process.emplace(std::vector<std::string>{"sh", "-c",
                                             "sleep 12 | exec openssl s_server -dtls1_2 -accept 127.0.0.1:" +
                                                 std::to_string(port) +
                                                 " -cert \"$1\" -key \"$2\" -use_srtp SRTP_AES128_CM_SHA1_80 -naccept 1",
                                             "sh", (peer.dir / "c.pem").string(), (peer.dir / "k.pem").string()},
                    std::map<std::string, std::string>{}, out.string(), err.string());
    const auto listening_by = std::chrono::steady_clock::now() + 10s;
    // s_server prints ACCEPT once it is ready for a client. Returning earlier could let the first
    // handshake datagram reach a port where nobody listens yet.
    while (file_text(out).find("ACCEPT") == std::string::npos) {
      if (std::chrono::steady_clock::now() > listening_by) throw std::runtime_error("s_server did not start: " + file_text(err));
      std::this_thread::sleep_for(5ms);
    }
  }
  // Joins both streams, so a search doesn't depend on which of them openssl writes a message to.
  std::string output() const { return file_text(out) + file_text(err); }
  std::filesystem::path out, err;
  std::uint16_t port = 0;
  // Optional because the command line needs the port, which is known only in the constructor's
  // body. Being the last member, it is destroyed before the paths and the port.
  std::optional<velmora::testing::BackgroundProcess> process;
};

// Runs the handshake as client, then sends one line and looks for it in what s_server prints,
// which shows that the other side could decrypt it.
TEST(DtlsOpenssl, OurClientAgainstSServer) {
  OpensslCertificate peer;
  SServer server(peer);
  const auto& out = server.out;
  const std::uint16_t port = server.port;

  UdpSocket socket;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connecting a UDP socket sends nothing. It fixes the peer, so the callback can use plain send
  // and the socket takes datagrams from s_server alone.
  ASSERT_EQ(::connect(socket.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  auto identity = DtlsIdentity::generate();
  ASSERT_TRUE(identity);
  // The certificate's real fingerprint stands in for the one an SDP would carry. The callback
  // holds the socket by reference, which works because the socket is declared before the client
  // and so destroyed after it.
  auto client = DtlsTransport::create(DtlsRole::Client, *identity, peer.fingerprint, [&](auto datagram) {
    (void)::send(socket.fd, datagram.data(), datagram.size(), 0);
  });
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->start());
  std::vector<velmora::Bytes> received;
  // Leaving Handshaking covers failure as well as success, so a refused handshake ends the pump at
  // once; the state check that follows tells the two apart.
  ASSERT_TRUE(pump(socket.fd, **client, received, [&] {
    return (*client)->state() != DtlsTransport::State::Handshaking;
  })) << "no handshake within the limit: " << server.output();
  ASSERT_EQ((*client)->state(), DtlsTransport::State::Connected) << (*client)->failure();

  const std::string line = "hello from our DTLS\n";
  ASSERT_TRUE((*client)->send(velmora::bytes_of(line)));
  EXPECT_TRUE(pump(socket.fd, **client, received, [&] { return file_text(out).find(line) != std::string::npos; }))
      << file_text(out);
  // A server can select only a profile that the client offered, so this line also shows that our
  // client sent the SRTP extension.
  EXPECT_NE(file_text(out).find("SRTP Extension negotiated, profile=SRTP_AES128_CM_SHA1_80"), std::string::npos)
      << file_text(out);
  (*client)->close();
}

// A server certificate that is not the one the SDP announced ends our handshake with a fatal alert that s_server
// reports, instead of leaving s_server with a finished handshake.
TEST(DtlsOpenssl, AMismatchedFingerprintReachesSServerAsABadCertificateAlert) {
  OpensslCertificate peer;
  SServer server(peer);
  UdpSocket socket;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(socket.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  auto identity = DtlsIdentity::generate();
  ASSERT_TRUE(identity);
  auto other = DtlsIdentity::generate();  // the fingerprint the "SDP" announced: not s_server's certificate
  ASSERT_TRUE(other);
  // The announced fingerprint is well formed but belongs to another certificate, so the refusal
  // has to come from the comparison and not from reading the text.
  auto client = DtlsTransport::create(DtlsRole::Client, *identity, other->fingerprint(), [&](auto datagram) {
    (void)::send(socket.fd, datagram.data(), datagram.size(), 0);
  });
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->start());
  std::vector<velmora::Bytes> received;
  ASSERT_TRUE(pump(socket.fd, **client, received, [&] {
    return (*client)->state() != DtlsTransport::State::Handshaking;
  })) << server.output();
  EXPECT_EQ((*client)->state(), DtlsTransport::State::Failed);
  EXPECT_EQ((*client)->failure(), "DTLS peer certificate does not match the SDP fingerprint");
  const auto seen_by = std::chrono::steady_clock::now() + 10s;
  // The alert still has to cross the socket and be written out by another process after our side
  // has failed, so its text is waited for. Running out of time just leaves the loop, and the check
  // below then reports the output.
  while (server.output().find("alert bad certificate") == std::string::npos &&
         std::chrono::steady_clock::now() < seen_by) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(server.output().find("alert bad certificate"), std::string::npos) << server.output();
}

TEST(DtlsOpenssl, OurServerAgainstSClient) {
  OpensslCertificate peer;
  UdpSocket socket;
  auto identity = DtlsIdentity::generate();
  ASSERT_TRUE(identity);
  // The temporary stream is closed at the end of the statement, so the whole certificate is on
  // disk before s_client is started with it as -CAfile.
  std::ofstream(peer.dir / "ours.pem") << identity->certificate_pem();
  const auto out = peer.dir / "client.out";
  // s_client's port is unknown until its first datagram arrives. Until then the callback has no
  // destination and sends nothing.
  std::optional<sockaddr_in> client_address;
  auto server = DtlsTransport::create(DtlsRole::Server, *identity, peer.fingerprint, [&](auto datagram) {
    if (client_address) {
      (void)::sendto(socket.fd, datagram.data(), datagram.size(), 0,
                     reinterpret_cast<const sockaddr*>(&*client_address), sizeof *client_address);
    }
  });
  ASSERT_TRUE(server);
  ASSERT_TRUE((*server)->start());

  // s_client sends its standard input once connected and stays until the input ends.
  std::ofstream(peer.dir / "in.txt") << "hello from s_client\n";
  // The word after the script becomes $0, so the four paths are $1 to $4 and the shell doesn't
  // parse them again. The sleep holds the input open for 3 seconds after the line, leaving
  // s_client time to receive and print our reply.
  velmora::testing::BackgroundProcess client(
      {"sh", "-c",
       "(cat \"$1\"; sleep 3) | exec openssl s_client -dtls1_2 -connect 127.0.0.1:" + std::to_string(socket.port()) +
           " -cert \"$2\" -key \"$3\" -CAfile \"$4\" -verify_return_error",
       "sh", (peer.dir / "in.txt").string(), (peer.dir / "c.pem").string(), (peer.dir / "k.pem").string(),
       (peer.dir / "ours.pem").string()},
      {}, out.string(), (peer.dir / "client.err").string());

  std::vector<velmora::Bytes> received;
  const auto limit_at = std::chrono::steady_clock::now() + 10s;
  // Needs both a finished handshake and some data, as the two may come in different datagrams. The
  // loop does its own receiving because pump doesn't report the sender's address.
  while ((*server)->state() == DtlsTransport::State::Handshaking || received.empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit_at) << file_text(peer.dir / "client.err") << file_text(out);
    pollfd p{socket.fd, POLLIN, 0};
    // A quiet 20 ms goes back to the top, where the time limit is checked.
    if (::poll(&p, 1, 20) <= 0) continue;
    std::uint8_t buffer[2048];
    sockaddr_in from{};
    // recvfrom overwrites the length, so it is set afresh for each datagram.
    socklen_t length = sizeof from;
    const auto n = ::recvfrom(socket.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n <= 0) continue;
    // Has to come before receive, which may answer through the callback while it runs; the first
    // reply would otherwise be dropped.
    client_address = from;
    (void)(*server)->receive(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)), received);
    // Stops at the first failure with its reason instead of running into the time limit.
    ASSERT_NE((*server)->state(), DtlsTransport::State::Failed) << (*server)->failure();
  }
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(velmora::text_of(received[0]), "hello from s_client\n");
  const std::string reply = "hello from our server\n";
  ASSERT_TRUE((*server)->send(velmora::bytes_of(reply)));
  // The address is known by now, so pump can take over; the reply counts as delivered once
  // s_client has printed it.
  EXPECT_TRUE(pump(socket.fd, **server, received, [&] { return file_text(out).find(reply) != std::string::npos; }))
      << file_text(out);
  // s_client checked our self-signed certificate against itself as its only trusted root.
  EXPECT_NE(file_text(out).find("Verify return code: 0 (ok)"), std::string::npos) << file_text(out);
  (*server)->close();
  // Ends s_client without waiting for the sleep that holds its input open.
  client.stop();
}

}  // namespace
}  // namespace service::webrtc
