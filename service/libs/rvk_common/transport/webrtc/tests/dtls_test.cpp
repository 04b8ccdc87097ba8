// DTLS between two of our transports in memory (both roles, a tampered fingerprint), and the certificate and its
// fingerprint as the openssl program reads them.
#include "service/webrtc/dtls.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "service/webrtc/sctp.hpp"
#include "velmora/base/text_case.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace service::webrtc {
namespace {

std::string openssl_fingerprint(const std::string& pem, const std::string& hash) {
  velmora::testing::TempDir dir;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file. A named stream would still be open, perhaps with unwritten text, when openssl reads the
  // file below.
  std::ofstream(dir / "c.pem") << pem;
  auto out = velmora::testing::run_process({"openssl", "x509", "-noout", "-fingerprint", "-" + hash, "-in",
                                            (dir / "c.pem").string()});
  // A failed openssl run throws instead of returning an empty text, so the calling test fails with
  // openssl's own message and not with a puzzling mismatch.
  if (out.exit_code != 0) throw std::runtime_error("openssl x509 failed: " + out.err);
  // "sha256 Fingerprint=AB:CD:...\n" (the label's case varies with the version)
  const auto eq = out.out.find('=');
  // Cuts out what lies between the first '=' and the line's end. For "sha1 Fingerprint=AB:CD\n"
  // the '=' is at 16 and the newline at 22, so 22 - 16 - 1 = 5 characters, "AB:CD", are returned.
  // The label is dropped, so callers must put "sha-256 " or "sha-1 " in front themselves.
  return out.out.substr(eq + 1, out.out.find('\n') - eq - 1);
}

// Converts through files in a temporary directory that lives as long as the call. The result is
// read back whole into memory before the directory goes out of scope.
velmora::Bytes der_of_pem(const std::string& pem) {
  velmora::testing::TempDir dir;
  std::ofstream(dir / "c.pem") << pem;
  auto out = velmora::testing::run_process({"openssl", "x509", "-outform", "DER", "-in", (dir / "c.pem").string(),
                                            "-out", (dir / "c.der").string()});
  if (out.exit_code != 0) throw std::runtime_error("openssl x509 failed: " + out.err);
  // Binary mode keeps the DER bytes as they are; text mode may translate line-end bytes on some
  // platforms and so change the certificate.
  std::ifstream in(dir / "c.der", std::ios::binary);
  return velmora::Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(DtlsIdentity, CertificateAsOpensslReadsIt) {
  auto identity = DtlsIdentity::generate();
  ASSERT_TRUE(identity) << identity.error().message;
  const std::string pem = identity->certificate_pem();
  // An exact comparison, so the fingerprint's form is fixed as well as its digest: lower-case
  // "sha-256", one space, then the hex pairs in the letter case and with the colons that openssl
  // prints.
  EXPECT_EQ(identity->fingerprint(), "sha-256 " + openssl_fingerprint(pem, "sha256"));

  velmora::testing::TempDir dir;
  std::ofstream(dir / "c.pem") << pem;
  auto text = velmora::testing::run_process({"openssl", "x509", "-noout", "-text", "-in", (dir / "c.pem").string()});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("id-ecPublicKey"), std::string::npos);
  EXPECT_NE(text.out.find("prime256v1"), std::string::npos);
  EXPECT_NE(text.out.find("ecdsa-with-SHA256"), std::string::npos);
  // The key belongs to the certificate.
  std::ofstream(dir / "k.pem") << identity->private_key_pem();
  // With -checkend 3600 openssl exits with 0 only if the certificate will not have expired 3600
  // seconds from now, so the exit code alone carries the answer.
  auto check = velmora::testing::run_process({"openssl", "x509", "-noout", "-in", (dir / "c.pem").string(),
                                              "-checkend", "3600"});
  EXPECT_EQ(check.exit_code, 0) << "valid for at least another hour";
  auto key_pub = velmora::testing::run_process({"openssl", "pkey", "-pubout", "-in", (dir / "k.pem").string()});
  auto cert_pub = velmora::testing::run_process({"openssl", "x509", "-noout", "-pubkey", "-in",
                                                 (dir / "c.pem").string()});
  ASSERT_EQ(key_pub.exit_code, 0) << key_pub.err;
  // One text is the public key derived from the private key, the other is the public key stored in
  // the certificate. Both are printed as PEM, so equal texts mean that the two belong together.
  EXPECT_EQ(key_pub.out, cert_pub.out);

  auto other = DtlsIdentity::generate();
  ASSERT_TRUE(other);
  EXPECT_NE(other->fingerprint(), identity->fingerprint()) << "a fresh certificate per peer connection";
}

TEST(DtlsIdentity, FingerprintMatching) {
  auto identity = DtlsIdentity::generate();
  ASSERT_TRUE(identity);
  const std::string pem = identity->certificate_pem();
  // The matcher is given the certificate as DER, the form whose bytes the digest covers. Hashing
  // the PEM text would give another value.
  const velmora::Bytes der = der_of_pem(pem);
  const std::string sha256 = openssl_fingerprint(pem, "sha256");
  const std::string sha1 = openssl_fingerprint(pem, "sha1");
  const std::string lower = velmora::ascii_lower(sha256);
  std::string tampered = sha256;
  // Swaps the first hex digit for one that is sure to differ: 'A' becomes 'B', anything else
  // becomes 'A'. The text stays well formed, so its row is refused for its value and not for its
  // syntax.
  tampered[0] = tampered[0] == 'A' ? 'B' : 'A';
  // The accepted rows show that the letter case of the algorithm and of the digits does not matter
  // and that SHA-1 is understood too. The refused rows are a wrong digit, a SHA-256 digest
  // labelled sha-1, the label md5, a digest without a label, a digest without its first byte
  // (substr(3) removes "AB:", leaving 31 of 32) and an empty text.
  const struct {
    std::string fingerprint;
    bool matches;
  } cases[] = {
      {"sha-256 " + sha256, true},  {"SHA-256 " + lower, true}, {"sha-1 " + sha1, true},
      {"sha-256 " + tampered, false}, {"sha-1 " + sha256, false}, {"md5 " + sha256, false},
      {sha256, false},                {"sha-256 " + sha256.substr(3), false}, {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(certificate_matches_fingerprint(der, c.fingerprint), c.matches) << c.fingerprint;
  }
}

// Two transports joined in memory; datagrams are delivered in order until both sides are quiet.
struct Pair {
  // An empty argument stands for the other side's real fingerprint; any other text is what that
  // side will expect instead. Both identities are generated first because each transport is
  // created with the fingerprint of the opposite one. The send callbacks capture this, so a Pair
  // must stay at the address where it was built.
  Pair(const std::string& client_expects, const std::string& server_expects) {
    client_identity = *DtlsIdentity::generate();
    server_identity = *DtlsIdentity::generate();
    // The callback only copies the datagram into the queue for the other side. Delivery waits for
    // pump(), so one transport is never entered from inside a call to the other, and a test can
    // look at what was sent before it arrives.
    client = std::move(*DtlsTransport::create(DtlsRole::Client, client_identity, fix(client_expects, server_identity),
                                              [this](auto d) { to_server.emplace_back(d.begin(), d.end()); }));
    server = std::move(*DtlsTransport::create(DtlsRole::Server, server_identity, fix(server_expects, client_identity),
                                              [this](auto d) { to_client.emplace_back(d.begin(), d.end()); }));
  }
  static std::string fix(const std::string& wanted, const DtlsIdentity& real) {
    return wanted.empty() ? real.fingerprint() : wanted;
  }
  // Empties one queue, then the other, until both are empty. What the server sends while it reads
  // lands in to_client and is handled by the second loop; the client's answers wait for the next
  // turn. The limit of 50 turns ends the test even if the two sides keep answering each other.
  // Results of receive() are ignored because the tests judge the states and the collected
  // messages.
  void pump() {
    for (int turn = 0; turn < 50 && (!to_server.empty() || !to_client.empty()); ++turn) {
      while (!to_server.empty()) {
        auto d = std::move(to_server.front());
        to_server.pop_front();
        // Checked for each datagram in both directions, so handshake flights that carry a
        // certificate must respect the limit as well as application data.
        EXPECT_LE(d.size(), kDtlsMtu);
        (void)server->receive(d, server_got);
      }
      while (!to_client.empty()) {
        auto d = std::move(to_client.front());
        to_client.pop_front();
        EXPECT_LE(d.size(), kDtlsMtu);
        (void)client->receive(d, client_got);
      }
    }
  }
  DtlsIdentity client_identity, server_identity;
  std::unique_ptr<DtlsTransport> client, server;
  std::deque<velmora::Bytes> to_server, to_client;
  // Application messages in order of arrival. They pile up over successive pump() calls, so the
  // sizes a test checks count everything since the Pair was built.
  std::vector<velmora::Bytes> server_got, client_got;
};

TEST(DtlsTransport, HandshakeAndDataBetweenTwoOfOurs) {
  Pair pair("", "");
  // The server starts first and must stay silent; the exchange begins with the client's start().
  // Nothing moves between them until pump() is called.
  ASSERT_TRUE(pair.server->start());
  EXPECT_TRUE(pair.to_client.empty()) << "the server waits for the client's first flight";
  ASSERT_TRUE(pair.client->start());
  // With its first flight out and unanswered, the client must ask to be woken. Datagrams can be
  // lost, so DTLS has to repeat a flight by timer, here after at most 100 ms.
  EXPECT_TRUE(pair.client->next_timeout().has_value());
  EXPECT_LE(*pair.client->next_timeout(), std::chrono::milliseconds(100));
  pair.pump();
  ASSERT_EQ(pair.client->state(), DtlsTransport::State::Connected) << pair.client->failure();
  ASSERT_EQ(pair.server->state(), DtlsTransport::State::Connected) << pair.server->failure();
  EXPECT_TRUE(certificate_matches_fingerprint(pair.client->peer_certificate(), pair.server_identity.fingerprint()));

  // The largest SCTP packet fits one record; one byte over the record's room is refused.
  EXPECT_GE(pair.client->max_record_payload(), kSctpPacketLimit);
  // The oversized send must leave nothing behind: the server is later found to hold exactly one
  // message, the packet sent after this refusal.
  EXPECT_FALSE(pair.client->send(velmora::Bytes(pair.client->max_record_payload() + 1)));
  const velmora::Bytes packet(kSctpPacketLimit, 0x5A);
  ASSERT_TRUE(pair.client->send(packet));
  ASSERT_TRUE(pair.server->send(velmora::Bytes{1, 2, 3}));
  pair.pump();
  ASSERT_EQ(pair.server_got.size(), 1u);
  EXPECT_EQ(pair.server_got[0], packet);
  ASSERT_EQ(pair.client_got.size(), 1u);
  EXPECT_EQ(pair.client_got[0], (velmora::Bytes{1, 2, 3}));

  // close() only queues its notice for the peer, so the pump() below is needed before the server
  // can see it. An orderly end shows as Closed, unlike the Failed of a refused handshake.
  pair.client->close();
  pair.pump();
  EXPECT_EQ(pair.server->state(), DtlsTransport::State::Closed);
}

TEST(DtlsTransport, TamperedFingerprintIsRefused) {
  for (bool client_checks : {true, false}) {

    // Exactly one side gets the wrong fingerprint. "00:11" has two bytes where a SHA-256 digest
    // has 32, so it cannot match whatever certificate was generated for this run.
    Pair pair(client_checks ? "sha-256 00:11" : "", client_checks ? "" : "sha-256 00:11");

    ASSERT_TRUE(pair.server->start());
    ASSERT_TRUE(pair.client->start());
    pair.pump();
    // The side that was given the wrong fingerprint is the one that must refuse; its peer holds
    // the right one and learns of the refusal only through the datagrams.
    DtlsTransport& checker = client_checks ? *pair.client : *pair.server;
    EXPECT_EQ(checker.state(), DtlsTransport::State::Failed) << client_checks;
    EXPECT_EQ(checker.failure(), "DTLS peer certificate does not match the SDP fingerprint");
    EXPECT_FALSE(checker.send(velmora::Bytes{1}));
    // The refusal reaches the peer as a fatal alert: it does not stay connected to a side that dropped it.
    DtlsTransport& refused = client_checks ? *pair.server : *pair.client;
    EXPECT_EQ(refused.state(), DtlsTransport::State::Failed) << client_checks;
    // Only the alert's name is looked for, so the wording around it may change without breaking
    // the test.
    EXPECT_NE(refused.failure().find("alert bad certificate"), std::string::npos) << refused.failure();
    EXPECT_FALSE(refused.send(velmora::Bytes{1}));
  }
}

}  // namespace
}  // namespace service::webrtc
