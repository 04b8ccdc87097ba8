// Ed25519 checks against RFC 8032's test vectors, and against PyNaCl (libsodium, a different implementation from the
// OpenSSL one under test) on random keys and messages, valid and damaged.

#include "velmora/crypto/ed25519.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "velmora/base/hex.hpp"
#include "velmora/testing/oracle.hpp"

namespace {

using velmora::Bytes;
using velmora::crypto::ed25519_verify;

Bytes hex(std::string_view text) { return velmora::from_hex(text).value(); }

struct Vector {
  const char* name;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
constexpr Vector kVectors[] = {
    {"test 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
     "655141438e7a100b"},
    {"test 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
    {"test 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
};

// S + L, little-endian, for the scalar half of a signature: the same point arithmetic, but no reduced scalar.
Bytes with_scalar_plus_order(Bytes signature) {
  // L = 2^252 + 27742317777372353535851937790883648493, little-endian.
  const Bytes order = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = signature[32 + i] + order[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return signature;
}

TEST(Ed25519, AcceptsTheRfcVectorsAndRefusesEachDamage) {
  for (const Vector& v : kVectors) {
    const Bytes key = hex(v.public_key);
    const Bytes message = hex(v.message);
    const Bytes signature = hex(v.signature);
    EXPECT_TRUE(ed25519_verify(signature, message, key)) << v.name;

    struct Damage {
      const char* what;
      Bytes signature, message, key;
    };
    std::vector<Damage> damages;
    auto flipped = [](Bytes bytes, std::size_t at) {
      bytes[at] ^= 0x01;
      return bytes;
    };
    damages.push_back({"R flipped", flipped(signature, 0), message, key});
    damages.push_back({"S flipped", flipped(signature, 40), message, key});
    damages.push_back({"S + L", with_scalar_plus_order(signature), message, key});
    Bytes longer = message;
    longer.push_back(0);
    damages.push_back({"message one byte longer", signature, longer, key});
    if (!message.empty()) damages.push_back({"message flipped", signature, flipped(message, 0), key});
    damages.push_back({"key flipped", signature, message, flipped(key, 3)});
    damages.push_back({"signature one byte short", Bytes(signature.begin(), signature.end() - 1), message, key});
    Bytes padded = signature;
    padded.push_back(0);
    damages.push_back({"signature one byte long", padded, message, key});
    damages.push_back({"key one byte short", signature, message, Bytes(key.begin(), key.end() - 1)});
    damages.push_back({"no key", signature, message, Bytes()});
    damages.push_back({"no signature", Bytes(), message, key});
    for (const Damage& d : damages) {
      EXPECT_FALSE(ed25519_verify(d.signature, d.message, d.key)) << v.name << ": " << d.what;
    }
  }
}

// PyNaCl signs random messages under random keys, damages some of the signatures, messages or keys, and says for
// each whether libsodium accepts it; the OpenSSL check must agree on every one.
TEST(Ed25519, AgreesWithPyNaclOnRandomCases) {
  const auto python = velmora::testing::run_python(R"(
import random, nacl.signing, nacl.exceptions
rng = random.Random(8032)
for n in range(200):
    seed = bytes(rng.randrange(256) for _ in range(32))
    key = nacl.signing.SigningKey(seed)
    message = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 300)))
    signature = bytearray(key.sign(message).signature)
    public = bytearray(key.verify_key.encode())
    message = bytearray(message)
    kind = n % 4
    if kind == 1:
        signature[rng.randrange(64)] ^= 1 << rng.randrange(8)
    elif kind == 2 and message:
        message[rng.randrange(len(message))] ^= 1 << rng.randrange(8)
    elif kind == 3:
        public[rng.randrange(31)] ^= 1 << rng.randrange(8)
    try:
        nacl.signing.VerifyKey(bytes(public)).verify(bytes(message), bytes(signature))
        valid = 1
    except (nacl.exceptions.BadSignatureError, nacl.exceptions.CryptoError, ValueError):
        valid = 0
    print(public.hex(), message.hex() or '-', signature.hex(), valid)
)");
  ASSERT_EQ(python.exit_code, 0) << python.err;
  std::istringstream lines(python.out);
  std::size_t cases = 0;
  std::size_t valid_cases = 0;
  for (std::string key, message, signature, valid; lines >> key >> message >> signature >> valid; ++cases) {
    if (message == "-") message.clear();
    const bool ours = ed25519_verify(hex(signature), hex(message), hex(key));
    EXPECT_EQ(ours, valid == "1") << key << " " << message << " " << signature;
    if (valid == "1") ++valid_cases;
  }
  EXPECT_EQ(cases, 200u) << python.out;
  // A quarter are undamaged, and some damaged keys still verify nothing: the valid ones must be there.
  EXPECT_GE(valid_cases, 50u);
}

}  // namespace
