#include <gtest/gtest.h>

#include "tarnwick/common/secret_digest.hpp"
#include "tarnwick/common/siphash.hpp"

namespace tarnwick::common {
namespace {

std::uint64_t siphash_of(std::string_view text) {
  SipHasher13 hasher;
  hasher.write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return hasher.finish();
}

TEST(SecretDigestTest, InputsAreJoinedWithoutSeparator) {
  EXPECT_EQ(network_secret_digest("ab", "c"), network_secret_digest("a", "bc"));
  EXPECT_NE(network_secret_digest("ab", "cd"), network_secret_digest("cd", "ab"));
}

TEST(SecretDigestTest, EightBytesAreTheBigEndianHash) {
  std::array<std::uint8_t, 8> out{};
  derive_secret_digest("net", "work", out);
  std::uint64_t hash = siphash_of("network");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)], static_cast<std::uint8_t>(hash >> (56 - 8 * i)));
}

TEST(SecretDigestTest, BlocksDoNotDependOnTheRequestedLength) {
  std::array<std::uint8_t, 16> short_digest{};
  derive_secret_digest("net", "secret", short_digest);
  auto long_digest = network_secret_digest("net", "secret");
  EXPECT_TRUE(std::equal(short_digest.begin(), short_digest.end(), long_digest.begin()));
}

TEST(SecretDigestTest, DataKeys) {
  // An absent secret is the empty one, so both derive the same keys.
  EXPECT_EQ(derive_data_key_128(""), derive_data_key_128(std::string_view()));
  std::array<std::uint8_t, 16> digest16{};
  derive_secret_digest("secret", "", digest16);
  EXPECT_EQ(derive_data_key_128("secret"), digest16);
  // The index bytes and the other chaining order make the 256-bit key differ from the digest of secret || label.
  std::array<std::uint8_t, 32> digest32{};
  derive_secret_digest("secret", kDataKeyLabel, digest32);
  EXPECT_NE(derive_data_key_256("secret"), digest32);
}

TEST(SecretDigestDeathTest, LengthMustBeAMultipleOfEight) {
  std::array<std::uint8_t, 12> out{};
  EXPECT_DEATH(derive_secret_digest("a", "b", out), "digest length must be multiple of 8");
}

TEST(SipHashTest, FinishDoesNotEndTheStream) {
  SipHasher13 hasher;
  hasher.write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("abc"), 3));
  EXPECT_EQ(hasher.finish(), siphash_of("abc"));
  EXPECT_EQ(hasher.finish(), siphash_of("abc"));
  hasher.write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("defghijk"), 8));
  EXPECT_EQ(hasher.finish(), siphash_of("abcdefghijk"));
}

}  // namespace
}  // namespace tarnwick::common
