#include "tarnwick/tunnel/encrypt/encryptor.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

#include "tarnwick/tunnel/encrypt/aes_gcm.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/oracle.hpp"

#include "cipher_test_support.hpp"

namespace tarnwick::tunnel {
namespace {

using cipher_testing::backend_name;
using cipher_testing::bytes_of;

std::array<std::uint8_t, 16> key16() {
  std::array<std::uint8_t, 16> k{};
  for (int i = 0; i < 16; ++i) k[i] = static_cast<std::uint8_t>(0x10 + i);
  return k;
}
std::array<std::uint8_t, 32> key32() {
  std::array<std::uint8_t, 32> k{};
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(0x80 + i);
  return k;
}

std::string hex(std::span<const std::uint8_t> b) { return velmora::to_hex(b); }

ZCPacket udp_packet(std::size_t payload_len) {
  ByteBuf buf(24 + payload_len);
  for (std::size_t i = 0; i < 24 + payload_len; ++i) buf.spare_room()[i] = static_cast<std::uint8_t>(i * 7 + 3);
  buf.commit(24 + payload_len);
  ZCPacket p(std::move(buf), ZCPacketType::UDP);
  p.mut_peer_manager_header()[9] = 0;  // not marked encrypted
  return p;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The AES-GCM cases run on both implementations: the default one (through create_encryptor, the processor path
// where the processor has the instructions) and OpenSSL's, forced.
class EncryptorAesGcm : public ::testing::TestWithParam<AesGcmBackend> {
 protected:
  static std::shared_ptr<const Encryptor> cipher(std::string_view name,
                                                 const std::array<std::uint8_t, 16>& k16 = key16()) {
    if (GetParam() == AesGcmBackend::Best) return create_encryptor(name, k16, key32());
    const bool is256 = name == "aes-256-gcm";
    return is256 ? std::make_shared<AesGcmCipher>(key32(), true, AesGcmBackend::OpenSsl)
                 : std::make_shared<AesGcmCipher>(k16, false, AesGcmBackend::OpenSsl);
  }
};

TEST(Encryptor, SelectionByNameIgnoresCase) {
  velmora::log::ScopedLogCapture capture;
  auto big = create_encryptor("AES-256-GCM", key16(), key32());
  ASSERT_TRUE(dynamic_cast<const AesGcmCipher*>(big.get()));
  EXPECT_TRUE(dynamic_cast<const AesGcmCipher*>(big.get())->is_256());
  auto mixed = create_encryptor("Aes-Gcm", key16(), key32());
  EXPECT_FALSE(dynamic_cast<const AesGcmCipher*>(mixed.get())->is_256());
  EXPECT_EQ(capture.count_prefix("Unknown encryption algorithm: "), 0u);
  auto unknown = create_encryptor("chacha", key16(), key32());
  EXPECT_FALSE(dynamic_cast<const AesGcmCipher*>(unknown.get())->is_256());
  auto events = capture.records();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "Unknown encryption algorithm: chacha, falling back to default aes-gcm");
  EXPECT_EQ(events[0].target, "CORE");
  EXPECT_EQ(events[0].level, velmora::log::Level::Warn);
}

TEST_P(EncryptorAesGcm, AesGcmRoundTripKeepsHeaderAndGrowsByTheTail) {
  for (const char* name : {"aes-gcm", "aes-256-gcm"}) {
    auto enc = cipher(name);
    for (std::size_t len : {0u, 1u, 100u, 1400u}) {
      auto p = udp_packet(len);
      std::vector<std::uint8_t> before(p.bytes().begin(), p.bytes().end());
      ASSERT_TRUE(enc->encrypt(p));
      ASSERT_EQ(p.size(), before.size() + 28);
      EXPECT_EQ(p.bytes()[8 + 9], 1);
      for (std::size_t i = 0; i < 24; ++i) {
        if (i != 17) {
          EXPECT_EQ(p.bytes()[i], before[i]) << i;
        }
      }
      ASSERT_TRUE(enc->decrypt(p));
      EXPECT_EQ(std::vector<std::uint8_t>(p.bytes().begin(), p.bytes().end()), before);
    }
  }
}

// A stack's segment (a new NIC packet) takes its tag and nonce in the room behind it: sealed where it lies, not
// moved to a larger buffer first.
TEST_P(EncryptorAesGcm, ANewNicPacketIsSealedInItsOwnBuffer) {
  for (const char* name : {"aes-gcm", "aes-256-gcm"}) {
    auto enc = cipher(name);
    for (std::size_t len : {0u, 40u, 1280u, 1380u}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(len));
      auto p = ZCPacket::new_nic(len);
      for (std::size_t i = 0; i < len; ++i) p.payload()[i] = static_cast<std::uint8_t>(i * 13 + 1);
      std::vector<std::uint8_t> before(p.bytes().begin(), p.bytes().end());
      const std::uint8_t* where = p.bytes().data();
      ASSERT_TRUE(enc->encrypt(p));
      EXPECT_EQ(p.bytes().data(), where);
      ASSERT_EQ(p.size(), before.size() + 28);
      ASSERT_TRUE(enc->decrypt(p));
      EXPECT_EQ(std::vector<std::uint8_t>(p.bytes().begin(), p.bytes().end()), before);
    }
  }
}

TEST_P(EncryptorAesGcm, AesGcmMatchesPythonCryptographyBothWays) {
  // Our packet tail is ciphertext|tag|nonce; Python's AESGCM gives ciphertext|tag for the same key and nonce.
  const std::uint8_t nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::string script;
  struct Built {
    std::string key_hex;
    std::vector<std::uint8_t> plain;
    std::vector<std::uint8_t> ours;  // ciphertext|tag
  };
  std::vector<Built> built;
  for (bool is256 : {false, true}) {
    auto enc = cipher(is256 ? "aes-256-gcm" : "aes-gcm");
    for (std::size_t len : {0u, 1u, 15u, 16u, 63u, 64u, 65u, 84u, 100u, 1380u, 1400u}) {
      auto p = udp_packet(len);
      Built b;
      b.key_hex = is256 ? hex(key32()) : hex(key16());
      b.plain.assign(p.payload().begin(), p.payload().end());
      ASSERT_TRUE(enc->encrypt_with_nonce(p, std::span<const std::uint8_t>(nonce, 12)));
      auto tail = p.payload();
      EXPECT_EQ(std::memcmp(tail.data() + tail.size() - 12, nonce, 12), 0);
      b.ours.assign(tail.begin(), tail.end() - 12);
      script += "enc " + b.key_hex + " " + hex(nonce) + " " + hex(b.plain) + "\n";
      // A packet with a random nonce, for Python to decrypt.
      auto q = udp_packet(len);
      ASSERT_TRUE(enc->encrypt(q));
      auto qt = q.payload();
      std::vector<std::uint8_t> qnonce(qt.end() - 12, qt.end());
      script += "dec " + b.key_hex + " " + hex(qnonce) + " " +
                hex(std::span<const std::uint8_t>(qt.data(), qt.size() - 12)) + "\n";
      // The same with one ciphertext|tag byte flipped: Python must refuse it.
      std::vector<std::uint8_t> bad(qt.begin(), qt.end() - 12);
      bad[bad.size() / 2] ^= 0x40;
      script += "dec " + b.key_hex + " " + hex(qnonce) + " " + hex(bad) + "\n";
      built.push_back(std::move(b));
    }
  }
  auto result = velmora::testing::run_oracle("aesgcm.py", {}, script);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  auto out = lines(result.out);
  ASSERT_EQ(out.size(), built.size() * 3);
  for (std::size_t i = 0; i < built.size(); ++i) {
    EXPECT_EQ(out[3 * i], hex(built[i].ours)) << i;
    EXPECT_EQ(out[3 * i + 1], built[i].plain.empty() ? "-" : hex(built[i].plain)) << i;
    EXPECT_EQ(out[3 * i + 2], "refused") << i;
  }
  // And the other way: Python's ciphertext|tag with the nonce appended decrypts in our packets.
  std::size_t k = 0;
  for (bool is256 : {false, true}) {
    auto enc = cipher(is256 ? "aes-256-gcm" : "aes-gcm");
    for (std::size_t len : {0u, 1u, 15u, 16u, 63u, 64u, 65u, 84u, 100u, 1380u, 1400u}) {
      auto p = udp_packet(0);
      p.mut_peer_manager_header()[9] = 1;
      auto theirs = velmora::from_hex(out[3 * k]).value();
      p.inner().append(theirs);
      p.inner().append(std::span<const std::uint8_t>(nonce, 12));
      ASSERT_TRUE(enc->decrypt(p)) << k;
      EXPECT_EQ(std::vector<std::uint8_t>(p.payload().begin(), p.payload().end()), built[k].plain);
      EXPECT_EQ(len, built[k].plain.size());
      ++k;
    }
  }
}

TEST_P(EncryptorAesGcm, AesGcmRefusesTamperingAndLeavesThePacketAsItWas) {
  auto enc = cipher("aes-gcm");
  auto clean = udp_packet(50);
  ASSERT_TRUE(enc->encrypt(clean));
  // Flip a byte of the ciphertext, of the tag and of the nonce in turn.
  for (std::size_t offset : {24u + 10u, 24u + 50u + 3u, 24u + 50u + 16u + 5u}) {
    auto p = ZCPacket(ByteBuf::copy_from(clean.bytes()), ZCPacketType::UDP);
    p.bytes()[offset] ^= 1;
    std::vector<std::uint8_t> before(p.bytes().begin(), p.bytes().end());
    testing::internal::CaptureStdout();
    auto r = enc->decrypt(p);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r);
    EXPECT_EQ(display(r.error()), "decryption failed");
    EXPECT_TRUE(out.starts_with("error: "));
    EXPECT_EQ(std::vector<std::uint8_t>(p.bytes().begin(), p.bytes().end()), before);
  }
}

TEST_P(EncryptorAesGcm, AesGcmEdgeCases) {
  auto enc = cipher("aes-gcm");
  auto p = udp_packet(100);
  std::vector<std::uint8_t> before(p.bytes().begin(), p.bytes().end());
  const std::uint8_t short_nonce[8] = {};
  auto r = enc->encrypt_with_nonce(p, std::span<const std::uint8_t>(short_nonce, 8));
  ASSERT_FALSE(r);
  EXPECT_EQ(debug_string(r.error()), "EncryptionFailed");
  EXPECT_EQ(std::vector<std::uint8_t>(p.bytes().begin(), p.bytes().end()), before);

  auto marked = udp_packet(27);
  marked.mut_peer_manager_header()[9] = 1;
  auto too_short = enc->decrypt(marked);
  ASSERT_FALSE(too_short);
  EXPECT_EQ(display(too_short.error()), "packet is too short. len: 27");

  // Not marked: decrypt leaves it alone; encrypting twice only warns.
  auto plain = udp_packet(10);
  EXPECT_TRUE(enc->decrypt(plain));
  velmora::log::ScopedLogCapture capture;
  auto twice = udp_packet(10);
  std::vector<std::uint8_t> original(twice.bytes().begin(), twice.bytes().end());
  ASSERT_TRUE(enc->encrypt(twice));
  ASSERT_TRUE(enc->encrypt(twice));
  EXPECT_EQ(capture.count("packet is already encrypted"), 1u);
  ASSERT_TRUE(enc->decrypt(twice));
  EXPECT_EQ(std::vector<std::uint8_t>(twice.bytes().begin(), twice.bytes().end()), original);
}

std::array<std::uint8_t, 12> nonce_of(std::uint8_t seed) {
  std::array<std::uint8_t, 12> n{};
  for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(seed * 29 + i);
  return n;
}

ZCPacket sealed(const Encryptor& enc, std::size_t len, std::uint8_t seed) {
  auto p = udp_packet(len);
  const auto n = nonce_of(seed);
  EXPECT_TRUE(enc.encrypt_with_nonce(p, n));
  return p;
}

// A cipher keeps one keyed context per thread and reuses it for every packet and both directions; whatever ran on it
// before (other sizes, decryptions, refused packets), a packet comes out as from a cipher that was just made.
TEST_P(EncryptorAesGcm, AesGcmReusedContextGivesTheBytesOfAFreshOne) {
  struct Case {
    const char* name;
    std::size_t len;
    std::uint8_t seed;
  };
  const Case cases[] = {{"aes-gcm", 84, 1},      {"aes-gcm", 0, 2},        {"aes-gcm", 1400, 3},
                        {"aes-gcm", 15, 4},      {"aes-256-gcm", 84, 5},   {"aes-256-gcm", 1400, 6},
                        {"aes-256-gcm", 17, 7},  {"aes-256-gcm", 0, 8},    {"aes-gcm", 65000, 9}};
  auto reused128 = cipher("aes-gcm");
  auto reused256 = cipher("aes-256-gcm");
  testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.len));
    const auto& reused = std::string_view(c.name) == "aes-gcm" ? reused128 : reused256;
    // Leave the context in each state a packet can leave it in: after a decryption, after a refused packet,
    // after an encryption of another size.
    auto other = sealed(*reused, c.len + 33, static_cast<std::uint8_t>(c.seed + 100));
    ASSERT_TRUE(reused->decrypt(other));
    auto forged = sealed(*reused, 40, static_cast<std::uint8_t>(c.seed + 50));
    forged.bytes()[30] ^= 0x80;
    ASSERT_FALSE(reused->decrypt(forged));

    auto fresh = cipher(c.name);
    auto a = sealed(*reused, c.len, c.seed);
    auto b = sealed(*fresh, c.len, c.seed);
    EXPECT_EQ(bytes_of(a), bytes_of(b));
    // Decryption on the reused context gives back the plaintext the fresh one started from.
    ASSERT_TRUE(reused->decrypt(a));
    EXPECT_EQ(bytes_of(a), bytes_of(udp_packet(c.len)));
  }
  (void)testing::internal::GetCapturedStdout();
}

TEST_P(EncryptorAesGcm, AesGcmRefusesAnotherKeyOrAlgorithmAndStaysUsable) {
  auto mine = cipher("aes-gcm");
  auto other_key = key16();
  other_key[15] ^= 1;
  const std::shared_ptr<const Encryptor> strangers[] = {cipher("aes-gcm", other_key),
                                                        cipher("aes-256-gcm")};
  for (const auto& stranger : strangers) {
    for (std::size_t len : {0u, 84u, 1400u}) {
      auto p = sealed(*stranger, len, 3);
      const auto before = bytes_of(p);
      testing::internal::CaptureStdout();
      auto r = mine->decrypt(p);
      const std::string out = testing::internal::GetCapturedStdout();
      ASSERT_FALSE(r) << len;
      EXPECT_EQ(r.error().kind, EncryptionErrorKind::DecryptionFailed);
      EXPECT_TRUE(out.starts_with("error: "));
      EXPECT_EQ(bytes_of(p), before);
      // The refusal leaves nothing behind: the next genuine packet opens.
      auto good = sealed(*mine, len, 4);
      ASSERT_TRUE(mine->decrypt(good)) << len;
      EXPECT_EQ(bytes_of(good), bytes_of(udp_packet(len)));
    }
  }
}

// Threads share one cipher object at once, each through its own context: every packet has the bytes computed
// beforehand on one thread, and every decryption succeeds. Threads that come and go also leave nothing that a later
// cipher could pick up.
TEST_P(EncryptorAesGcm, AesGcmOneCipherOnSeveralThreadsAtOnce) {
  for (const char* name : {"aes-gcm", "aes-256-gcm"}) {
    auto shared = cipher(name);
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    std::vector<std::vector<std::uint8_t>> expected;
    for (int i = 0; i < 8; ++i) expected.push_back(bytes_of(sealed(*shared, 60 + 170 * i, static_cast<std::uint8_t>(i))));
    std::atomic<int> mismatches{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int r = 0; r < kRounds; ++r) {
          const int i = (r + t) % 8;
          auto p = udp_packet(60 + 170 * i);
          const auto n = nonce_of(static_cast<std::uint8_t>(i));
          if (!shared->encrypt_with_nonce(p, n) || bytes_of(p) != expected[i]) mismatches.fetch_add(1);
          if (!shared->decrypt(p) || bytes_of(p) != bytes_of(udp_packet(60 + 170 * i))) mismatches.fetch_add(1);
        }
      });
    }
    go.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0) << name;
  }
}

// A node that forks (a helper process started by fork) must not seal under the nonces its parent goes on to use:
// the parent seals one packet first (so this thread has random bytes at hand), forks, and then both processes
// seal packets. Every nonce of either process is its own, and the child's packets open in the parent.
TEST_P(EncryptorAesGcm, AesGcmForkedChildNeverRepeatsTheParentsNonces) {
  for (const char* name : {"aes-gcm", "aes-256-gcm"}) {
    SCOPED_TRACE(name);
    auto enc = cipher(name);
    constexpr int kPackets = 4;
    constexpr std::size_t kLen = 40;
    auto nonce_of_sealed = [](const ZCPacket& p) {
      return std::vector<std::uint8_t>(p.bytes().end() - 12, p.bytes().end());
    };
    std::set<std::vector<std::uint8_t>> nonces;
    auto first = udp_packet(kLen);
    ASSERT_TRUE(enc->encrypt(first));
    nonces.insert(nonce_of_sealed(first));

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Only plain calls here: the child ends with _exit and never returns into the test runner.
      ::close(fds[0]);
      int status = 0;
      for (int i = 0; i < kPackets; ++i) {
        auto p = udp_packet(kLen);
        if (!enc->encrypt(p) || p.size() != 24 + kLen + 28 ||
            ::write(fds[1], p.bytes().data(), p.size()) != static_cast<ssize_t>(p.size())) {
          status = 1;
        }
      }
      ::_exit(status);
    }
    ::close(fds[1]);
    for (int i = 0; i < kPackets; ++i) {
      auto p = udp_packet(kLen);
      ASSERT_TRUE(enc->encrypt(p));
      EXPECT_TRUE(nonces.insert(nonce_of_sealed(p)).second) << "the parent repeated a nonce";
    }
    std::vector<std::uint8_t> from_child;
    std::uint8_t chunk[512];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) {
      from_child.insert(from_child.end(), chunk, chunk + n);
    }
    ::close(fds[0]);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::size_t sealed_len = 24 + kLen + 28;
    ASSERT_EQ(from_child.size(), kPackets * sealed_len);
    for (int i = 0; i < kPackets; ++i) {
      ZCPacket p(ByteBuf::copy_from(std::span<const std::uint8_t>(from_child.data() + i * sealed_len, sealed_len)),
                 ZCPacketType::UDP);
      EXPECT_TRUE(nonces.insert(nonce_of_sealed(p)).second) << "the child sealed under a nonce of its parent";
      ASSERT_TRUE(enc->decrypt(p));
      EXPECT_EQ(bytes_of(p), bytes_of(udp_packet(kLen)));
    }
  }
}

TEST(Encryptor, XorScramblesWithTheKeyAndRoundTrips) {
  auto enc = create_encryptor("xor", key16(), key32());
  auto p = udp_packet(40);
  std::vector<std::uint8_t> before(p.bytes().begin(), p.bytes().end());
  ASSERT_TRUE(enc->encrypt(p));
  EXPECT_EQ(p.size(), before.size());
  EXPECT_EQ(p.bytes()[24 + 17], before[24 + 17] ^ key16()[1]);
  EXPECT_EQ(p.bytes()[17], 1);
  ASSERT_TRUE(enc->decrypt(p));
  EXPECT_EQ(std::vector<std::uint8_t>(p.bytes().begin(), p.bytes().end()), before);
  auto other_key = key16();
  other_key[0] ^= 0xff;
  auto other = create_encryptor("xor", other_key, key32());
  ASSERT_TRUE(enc->encrypt(p));
  EXPECT_TRUE(other->decrypt(p));
  EXPECT_NE(p.bytes()[24], before[24]);
}

// Any packet kind, any algorithm: a packet already marked encrypted is handed back untouched after one warning
// that shows the packet, under the log target of the cipher's module.
TEST(Encryptor, AMarkedPacketIsOnlyWarnedAbout) {
  struct Case {
    const char* name;
    const char* target;
  };
  const Case cases[] = {{"xor", "tarnwick::peers::encrypt::xor"},
                        {"aes-gcm", "tarnwick::peers::encrypt::aes_gcm"},
                        {"AES-256-GCM", "tarnwick::peers::encrypt::aes_gcm"}};
  for (const Case& c : cases) {
    auto enc = create_encryptor(c.name, key16(), key32());
    for (ZCPacketType kind : {ZCPacketType::TCP, ZCPacketType::UDP, ZCPacketType::WG, ZCPacketType::NIC,
                              ZCPacketType::DummyTunnel}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::string(to_string(kind)));
      ByteBuf buf(payload_offset(kind) + 5);
      for (std::size_t i = 0; i < payload_offset(kind) + 5; ++i) buf.spare_room()[i] = static_cast<std::uint8_t>(i);
      buf.commit(payload_offset(kind) + 5);
      ZCPacket p(std::move(buf), kind);
      p.mut_peer_manager_header()[9] = FLAG_ENCRYPTED;
      const auto before = bytes_of(p);
      velmora::log::ScopedLogCapture capture;
      ASSERT_TRUE(enc->encrypt(p));
      const std::uint8_t nonce[12] = {};
      ASSERT_TRUE(enc->encrypt_with_nonce(p, std::span<const std::uint8_t>(nonce, 12)));
      EXPECT_EQ(bytes_of(p), before);
      auto events = capture.records();
      ASSERT_EQ(events.size(), 2u);
      for (const auto& e : events) {
        EXPECT_EQ(e.message, "packet is already encrypted");
        EXPECT_EQ(e.level, velmora::log::Level::Warn);
        EXPECT_EQ(e.target, c.target);
        EXPECT_EQ(e.field("zc_packet"), debug_string(p));
      }
    }
  }
}

// XOR counts key positions from each kind's payload offset; the header and head room stay, but for flags bit 0.
TEST(Encryptor, XorOnEveryPacketKind) {
  auto enc = create_encryptor("XOR", key16(), key32());
  for (ZCPacketType kind : {ZCPacketType::TCP, ZCPacketType::UDP, ZCPacketType::WG, ZCPacketType::NIC,
                            ZCPacketType::DummyTunnel}) {
    SCOPED_TRACE(std::string(to_string(kind)));
    const std::size_t off = payload_offset(kind);
    ByteBuf buf(off + 40);
    for (std::size_t i = 0; i < off + 40; ++i) buf.spare_room()[i] = static_cast<std::uint8_t>(i * 5 + 1);
    buf.commit(off + 40);
    ZCPacket p(std::move(buf), kind);
    p.mut_peer_manager_header()[9] = 0x02;
    const auto before = bytes_of(p);
    ASSERT_TRUE(enc->encrypt(p));
    auto after = bytes_of(p);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
      std::uint8_t want = before[i];
      if (i >= off) want ^= key16()[(i - off) % 16];
      if (i == head_room(kind) + 9) want |= FLAG_ENCRYPTED;
      EXPECT_EQ(after[i], want) << i;
    }
    ASSERT_TRUE(enc->decrypt(p));
    EXPECT_EQ(bytes_of(p), before);
  }
}

TEST(Encryptor, ErrorTexts) {
  EncryptionError tag{EncryptionErrorKind::InvalidTag, 0, {1, 2, 255}};
  EXPECT_EQ(display(tag), "invalid tag. tag: [1, 2, 255]");
  EXPECT_EQ(debug_string(tag), "InvalidTag([1, 2, 255])");
  EXPECT_EQ(debug_string(EncryptionError{EncryptionErrorKind::PacketTooShort, 27, {}}), "PacketTooShort(27)");
}

INSTANTIATE_TEST_SUITE_P(Backends, EncryptorAesGcm, ::testing::Values(AesGcmBackend::Best, AesGcmBackend::OpenSsl),
                         backend_name);

}  // namespace
}  // namespace tarnwick::tunnel
