// SipHash-1-3 with the zero key against CPython's own bytes hash (PYTHONHASHSEED=0), then the digest and the
// data keys against the same chaining rules built in Python on top of hash().
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "tarnwick/common/secret_digest.hpp"
#include "tarnwick/common/siphash.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/testing/oracle.hpp"

namespace tarnwick::common {
namespace {

std::string hex64(std::uint64_t value) {
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(value));
  return buffer;
}

TEST(SecretDigestOracleTest, AgreesWithCPython) {
  // Every length from 1 to 40 (all tail lengths, several whole words), then random longer messages.
  std::mt19937 random(7);
  std::vector<std::string> messages;
  for (std::size_t length = 1; length <= 40; ++length) {
    std::string m(length, '\0');
    for (auto& c : m) c = static_cast<char>(random());
    messages.push_back(m);
  }
  for (std::size_t length : {63, 64, 65, 255, 256, 257, 1000}) {
    std::string m(length, '\0');
    for (auto& c : m) c = static_cast<char>(random());
    messages.push_back(m);
  }
  const std::vector<std::tuple<std::string, std::string, std::size_t>> digests = {
      {"default", "", 32}, {"net", "secret", 32}, {"net", "secret", 16}, {"net", "secret", 8},
      {"ab", "c", 32},     {"a", "bc", 32},       {"c", "ab", 32},       {"\xe7\xbd\x91", "\xe5\xaf\x86", 32},
      {"", "only-secret", 32}, {"only-name", "", 24},
  };
  const std::vector<std::string> secrets = {"", "secret", "a much longer network secret than one word"};

  nlohmann::json request;
  request["messages"] = nlohmann::json::array();
  for (const auto& m : messages) request["messages"].push_back(velmora::to_hex(m));
  request["digests"] = nlohmann::json::array();
  for (const auto& [a, b, n] : digests) request["digests"].push_back({velmora::to_hex(a), velmora::to_hex(b), n});
  request["keys"] = nlohmann::json::array();
  for (const auto& s : secrets) request["keys"].push_back(velmora::to_hex(s));
  request["label"] = velmora::to_hex(kDataKeyLabel);

  auto oracle = velmora::testing::run_oracle("siphash_oracle.py", {}, request.dump());
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  auto reply = nlohmann::json::parse(oracle.out);

  int checked = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (reply["hashes"][i].is_null()) continue;
    SipHasher13 hasher;
    // Written in two pieces, so that a write continuing a partial word is covered too.
    std::string_view m = messages[i];
    hasher.write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(m.data()), m.size() / 3));
    hasher.write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(m.data()) + m.size() / 3,
                                               m.size() - m.size() / 3));
    EXPECT_EQ(hex64(hasher.finish()), reply["hashes"][i].get<std::string>()) << "length " << m.size();
    ++checked;
  }
  EXPECT_GE(checked, 45);

  for (std::size_t i = 0; i < digests.size(); ++i) {
    const auto& [a, b, n] = digests[i];
    ASSERT_FALSE(reply["digests"][i].is_null());
    std::vector<std::uint8_t> out(n);
    derive_secret_digest(a, b, out);
    EXPECT_EQ(velmora::to_hex(out), reply["digests"][i].get<std::string>()) << a << " / " << b << " / " << n;
  }
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    if (!reply["key128"][i].is_null()) {
      EXPECT_EQ(velmora::to_hex(derive_data_key_128(secrets[i])), reply["key128"][i].get<std::string>());
    }
    ASSERT_FALSE(reply["key256"][i].is_null());
    EXPECT_EQ(velmora::to_hex(derive_data_key_256(secrets[i])), reply["key256"][i].get<std::string>());
  }
}

}  // namespace
}  // namespace tarnwick::common
