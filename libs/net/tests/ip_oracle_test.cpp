// Address reading and RFC 5952 writing against Python's ipaddress module, on crafted and random addresses.
// IPv4-mapped addresses are left to the unit tests: Python 3.11 writes them in hex, the node in dotted form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "velmora/net/ip_addr.hpp"
#include "velmora/testing/oracle.hpp"

namespace velmora::net {
namespace {

std::vector<std::string> address_texts() {
  std::vector<std::string> texts = {
      "10.0.0.1", "010.0.0.1", "1.2.3", "256.0.0.1", "0.0.0.0", "1.2.3.04", "::", "::1", "1::", "fd00::1",
      "2001:db8:0:0:1:0:0:1", "2001:0:0:1:0:0:0:1", "0:0:1:0:0:1:0:0", "1:0:0:0:1:0:0:0", "::1.2.3.4",
      "1:2:3:4:5:6:1.2.3.4", "1::2::3", ":::", "1:2:3:4:5:6:7:8:9", "12345::1", "::g", "fe80::1%3", "",
      "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8", "abcd:EF01::"};
  // Random addresses with runs of zero groups, so that the choice of the run to compress is exercised.
  std::mt19937 random(20240517);
  for (int i = 0; i < 300; ++i) {
    std::array<std::uint16_t, 8> segments{};
    for (auto& s : segments) s = (random() % 3 == 0) ? static_cast<std::uint16_t>(random()) : 0;
    auto addr = Ipv6Addr::from_segments(segments);
    if (addr.to_ipv4_mapped()) continue;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%x:%x:%x:%x:%x:%x:%x:%x", segments[0], segments[1], segments[2],
                  segments[3], segments[4], segments[5], segments[6], segments[7]);
    texts.emplace_back(buffer);
  }
  return texts;
}

TEST(IpOracleTest, AgreesWithPythonIpaddress) {
  const auto texts = address_texts();
  auto oracle = velmora::testing::run_oracle("ip_oracle.py", {}, nlohmann::json(texts).dump());
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  auto results = nlohmann::json::parse(oracle.out);
  ASSERT_EQ(results.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE("input: " + texts[i]);
    auto v4 = parse_ipv4_addr(texts[i]);
    auto v6 = parse_ipv6_addr(texts[i]);
    ASSERT_EQ(v4.has_value(), !results[i]["v4"].is_null());
    ASSERT_EQ(v6.has_value(), !results[i]["v6"].is_null());
    if (v4) {
      EXPECT_EQ(to_string(*v4), results[i]["v4"].get<std::string>());
    }
    if (v6) {
      EXPECT_EQ(to_string(*v6), results[i]["v6"].get<std::string>());
    }
  }
}

}  // namespace
}  // namespace velmora::net
