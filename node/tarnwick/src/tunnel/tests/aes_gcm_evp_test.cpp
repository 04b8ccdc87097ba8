// The packet cipher against OpenSSL's EVP AES-GCM, called here the documented way: both key sizes, random keys
// and nonces, every payload length up to 300 bytes and a spread up to past 64 KiB, packets of every kind in
// buffers that start at odd addresses. Each of our implementations (the default one, on this machine the 256-bit
// form of the processor path where it has VAES; the 128-bit processor form; the forced OpenSSL path) must give EVP's
// bytes, open what EVP sealed and refuse what was changed, leaving it as it arrived.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tarnwick/tunnel/encrypt/aes_gcm.hpp"
#include "velmora/base/hex.hpp"

#include "cipher_test_support.hpp"

namespace tarnwick::tunnel {
namespace {

using cipher_testing::backend_name;
using cipher_testing::bytes_of;

using Bytes = std::vector<std::uint8_t>;

// ciphertext || tag, by EVP.
Bytes evp_seal(const Bytes& key, const Bytes& nonce, const Bytes& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
  Bytes out(plain.size() + 16);
  int n = 0;
  bool ok = EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nonce.data()) == 1;
  // EVP takes an int's worth at once: the largest payload here is far below that.
  ok = ok && EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())) == 1;
  ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + n, &n) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok);
  return out;
}

// The plaintext, or nothing when EVP refuses the tag.
std::optional<Bytes> evp_open(const Bytes& key, const Bytes& nonce, const Bytes& sealed) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
  const std::size_t len = sealed.size() - 16;
  Bytes out(len + 16);
  Bytes tag(sealed.end() - 16, sealed.end());
  int n = 0;
  bool ok = EVP_DecryptInit_ex(ctx, cipher, nullptr, key.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(ctx, out.data(), &n, sealed.data(), static_cast<int>(len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + n, &n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  out.resize(len);
  return out;
}

Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// A packet of `kind` whose buffer starts `skew` bytes into its allocation (odd addresses for odd skews), with a
// random head room and header (flags clear unless `marked`) followed by `payload`.
ZCPacket packet_at(std::mt19937_64& rng, ZCPacketType kind, std::size_t skew, const Bytes& payload, bool marked) {
  const std::size_t offset = payload_offset(kind);
  ByteBuf buf(skew + offset + payload.size() + static_cast<std::size_t>(rng() % 40));
  const Bytes front = random_bytes(rng, skew + offset);
  std::memcpy(buf.data(), front.data(), front.size());
  if (!payload.empty()) std::memcpy(buf.data() + skew + offset, payload.data(), payload.size());
  buf.commit(skew + offset + payload.size());
  buf.advance(skew);
  ZCPacket p(std::move(buf), kind);
  std::uint8_t& flags = p.mut_peer_manager_header()[9];
  flags = static_cast<std::uint8_t>(marked ? (flags | FLAG_ENCRYPTED) : (flags & ~FLAG_ENCRYPTED));
  return p;
}

Bytes payload_of(ZCPacket& p) { return {p.payload().begin(), p.payload().end()}; }

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::size_t> lengths() {
  std::vector<std::size_t> out;
  for (std::size_t n = 0; n <= 300; ++n) out.push_back(n);
  for (std::size_t n : {319u, 320u, 321u, 511u, 1023u, 1379u, 1380u, 1400u, 4096u, 4111u, 16383u, 32800u, 65000u,
                        65536u, 65583u, 100001u}) {
    out.push_back(n);
  }
  return out;
}

constexpr ZCPacketType kKinds[] = {ZCPacketType::TCP, ZCPacketType::UDP, ZCPacketType::WG, ZCPacketType::NIC,
                                   ZCPacketType::DummyTunnel};

class AesGcmAgainstEvp : public ::testing::TestWithParam<AesGcmBackend> {
 protected:
  AesGcmCipher make(const Bytes& key) const { return AesGcmCipher(key, key.size() == 32, GetParam()); }
};

TEST_P(AesGcmAgainstEvp, SealsAndOpensAsEvpDoes) {
  std::mt19937_64 rng(0x5eed0000u + static_cast<unsigned>(GetParam()));
  for (std::size_t key_size : {16u, 32u}) {
    for (std::size_t len : lengths()) {
      const Bytes key = random_bytes(rng, key_size);
      const Bytes nonce = random_bytes(rng, 12);
      const Bytes plain = random_bytes(rng, len);
      const ZCPacketType kind = kKinds[rng() % 5];
      const std::size_t skew = rng() % 16;
      SCOPED_TRACE("key " + std::to_string(key_size) + " len " + std::to_string(len) + " skew " +
                   std::to_string(skew) + " kind " + std::to_string(static_cast<int>(kind)));
      const AesGcmCipher ours = make(key);
      const Bytes theirs = evp_seal(key, nonce, plain);

      // Ours seals to EVP's bytes, with the nonce behind the tag, the header kept but for the flag.
      ZCPacket p = packet_at(rng, kind, skew, plain, false);
      const Bytes before = bytes_of(p);
      ASSERT_TRUE(ours.encrypt_with_nonce(p, nonce));
      ASSERT_EQ(payload_of(p), concat(theirs, nonce));
      Bytes header_before(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(payload_offset(kind)));
      header_before[head_room(kind) + 9] |= FLAG_ENCRYPTED;
      EXPECT_EQ(Bytes(p.bytes().begin(), p.bytes().begin() + static_cast<std::ptrdiff_t>(payload_offset(kind))),
                header_before);
      // What ours sealed EVP opens, and ours opens back to the packet it started from.
      ASSERT_EQ(evp_open(key, nonce, theirs), plain);
      ASSERT_TRUE(ours.decrypt(p));
      ASSERT_EQ(bytes_of(p), before);

      // What EVP sealed (in another odd place) ours opens.
      ZCPacket q = packet_at(rng, kind, rng() % 16, concat(theirs, nonce), true);
      ASSERT_TRUE(ours.decrypt(q));
      ASSERT_EQ(payload_of(q), plain);
      EXPECT_EQ(q.mut_peer_manager_header()[9] & FLAG_ENCRYPTED, 0);
    }
  }
}

TEST_P(AesGcmAgainstEvp, RandomNoncesOpenInEvp) {
  std::mt19937_64 rng(0xa11ce + static_cast<unsigned>(GetParam()));
  for (std::size_t key_size : {16u, 32u}) {
    const Bytes key = random_bytes(rng, key_size);
    const AesGcmCipher ours = make(key);
    std::set<Bytes> nonces;
    for (std::size_t len : {0u, 84u, 1380u}) {
      for (int i = 0; i < 20; ++i) {
        const Bytes plain = random_bytes(rng, len);
        ZCPacket p = packet_at(rng, ZCPacketType::UDP, rng() % 16, plain, false);
        ASSERT_TRUE(ours.encrypt(p));
        const Bytes sealed = payload_of(p);
        const Bytes nonce(sealed.end() - 12, sealed.end());
        EXPECT_TRUE(nonces.insert(nonce).second) << "nonce repeated";
        EXPECT_EQ(evp_open(key, nonce, Bytes(sealed.begin(), sealed.end() - 12)), plain);
      }
    }
  }
}

// Every single byte of the ciphertext, the tag and the nonce changed in turn: refused (by EVP too), the packet
// left byte for byte as it arrived, and the genuine packet still opens afterwards.
TEST_P(AesGcmAgainstEvp, RefusesEveryChangedByteAndLeavesThePacket) {
  std::mt19937_64 rng(0x7a3e + static_cast<unsigned>(GetParam()));
  for (std::size_t key_size : {16u, 32u}) {
    // 130 and 300 bytes: one and two groups of 8 blocks (the 256-bit form's steps) and a tail.
    for (std::size_t len : {0u, 5u, 16u, 84u, 130u, 300u}) {
      const Bytes key = random_bytes(rng, key_size);
      const Bytes nonce = random_bytes(rng, 12);
      const Bytes plain = random_bytes(rng, len);
      const AesGcmCipher ours = make(key);
      const Bytes sealed = concat(evp_seal(key, nonce, plain), nonce);
      for (std::size_t i = 0; i < sealed.size(); ++i) {
        SCOPED_TRACE("key " + std::to_string(key_size) + " len " + std::to_string(len) + " byte " +
                     std::to_string(i));
        Bytes changed = sealed;
        changed[i] ^= static_cast<std::uint8_t>(1u << (i % 8));
        ZCPacket p = packet_at(rng, ZCPacketType::UDP, i % 16, changed, true);
        const Bytes arrived = bytes_of(p);
        testing::internal::CaptureStdout();
        const auto r = ours.decrypt(p);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, EncryptionErrorKind::DecryptionFailed);
        EXPECT_TRUE(out.starts_with("error: ")) << out;
        ASSERT_EQ(bytes_of(p), arrived);
        EXPECT_FALSE(
            evp_open(key, Bytes(changed.end() - 12, changed.end()), Bytes(changed.begin(), changed.end() - 12)));
      }
      ZCPacket genuine = packet_at(rng, ZCPacketType::UDP, 3, sealed, true);
      ASSERT_TRUE(ours.decrypt(genuine));
      EXPECT_EQ(payload_of(genuine), plain);
    }
  }
}

// Published AES-GCM vectors (zero keys and the classic 64-byte case), as bytes any implementation must give.
TEST_P(AesGcmAgainstEvp, KnownAnswers) {
  struct Case {
    const char* key;
    const char* nonce;
    const char* plain;
    const char* sealed;  // ciphertext || tag
  };
  const Case cases[] = {
      {"00000000000000000000000000000000", "000000000000000000000000", "", "58e2fccefa7e3061367f1d57a4e7455a"},
      {"00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000",
       "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de"
       "657ba637b391aafd255",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aa"
       "c973d58e091473f59854d5c2af327cd64a62cf35abd2ba6fab4"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de"
       "657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7"
       "a0abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
  };
  std::mt19937_64 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sealed);
    const Bytes key = velmora::from_hex(c.key).value();
    const Bytes nonce = velmora::from_hex(c.nonce).value();
    const Bytes plain = velmora::from_hex(c.plain).value();
    const AesGcmCipher ours = make(key);
    ZCPacket p = packet_at(rng, ZCPacketType::UDP, 1, plain, false);
    ASSERT_TRUE(ours.encrypt_with_nonce(p, nonce));
    const Bytes sealed = payload_of(p);
    EXPECT_EQ(velmora::to_hex(std::span<const std::uint8_t>(sealed.data(), sealed.size() - 12)), c.sealed);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, AesGcmAgainstEvp, ::testing::Values(AesGcmBackend::Best, AesGcmBackend::Processor128,
                                                                      AesGcmBackend::OpenSsl),
                         backend_name);

// Where the kernel lists the instructions, the default cipher runs on them; the forced one never does. (Without
// this the "Best" runs above could quietly test OpenSSL twice.)
TEST(AesGcmBackendChoice, ProcessorPathWhereTheKernelListsTheInstructions) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  ASSERT_TRUE(cpuinfo.good()) << "no /proc/cpuinfo to compare with";
  std::string line;
  std::set<std::string> flags;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string w; words >> w;) flags.insert(w);
    break;
  }
  ASSERT_FALSE(flags.empty()) << "no flags line in /proc/cpuinfo";
  const bool listed = flags.count("aes") && flags.count("pclmulqdq") && flags.count("ssse3") && flags.count("sse4_1");
  const Bytes key(16, 1);
  EXPECT_EQ(AesGcmCipher(key, false).on_processor(), listed);
  EXPECT_EQ(AesGcmCipher(Bytes(32, 2), true).on_processor(), listed);
  EXPECT_FALSE(AesGcmCipher(key, false, AesGcmBackend::OpenSsl).on_processor());
  EXPECT_EQ(AesGcmCipher(key, false, AesGcmBackend::Processor128).on_processor(), listed);
  // The 256-bit form where the kernel lists its instructions too (the kernel lists them only when it saves the
  // 256-bit registers), and never when forced onto the 128-bit one.
  const bool wide_listed = listed && flags.count("avx2") && flags.count("vaes") && flags.count("vpclmulqdq");
  EXPECT_EQ(AesGcmCipher(key, false).on_processor_wide(), wide_listed);
  EXPECT_EQ(AesGcmCipher(Bytes(32, 2), true).on_processor_wide(), wide_listed);
  EXPECT_FALSE(AesGcmCipher(key, false, AesGcmBackend::Processor128).on_processor_wide());
  if (listed && !wide_listed) {
    std::printf("note: this processor lacks VAES/VPCLMULQDQ/AVX2: the 256-bit form was not tested\n");
  }
  if (!listed) std::printf("note: this processor lacks AES-NI/PCLMULQDQ: only the OpenSSL path was tested\n");
}

}  // namespace
}  // namespace tarnwick::tunnel
