// Host conversion against Node's url.domainToASCII on one table of percent-encoded hosts: both must give the
// same ASCII form or both refuse. The one known divergence is listed apart: a label mixing left-to-right and
// right-to-left letters breaks the bidi rule UTS #46 checks (CheckBidi), which we apply and Node's converter
// does not; we refuse it and Node accepts it, so a change on either side shows here.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "velmora/net/idna.hpp"
#include "velmora/testing/oracle.hpp"

namespace velmora::net {
namespace {

const std::vector<std::string> kHosts = {
    "example.com", "EXAMPLE.Com", "b%C3%BCcher.example", "B%C3%9CCHER.example", "%E4%BE%8B%E3%81%88.jp",
    "xn--bcher-kva.example", "XN--BCHER-KVA.example", "xn--a.example", "xn--zz-zzz.example",
    "fa%C3%9F.de",                       // sharp s kept (non-transitional)
    "%CE%B5%CE%BB.gr", "%D0%BF%D1%80%D0%B8%D0%BC%D0%B5%D1%80.%D1%80%D1%84",
    "%EF%BC%A1%EF%BC%A2.example",        // full-width letters map to ASCII
    "a%E3%80%82b.example",               // ideographic full stop separates labels
    "caf%C3%A9.example.", "%C3%A9..example", "-%C3%A9.example", "%C3%A9-.example",
    "ab--%C3%A9.example", "%C3%A9%E2%80%8D.example",  // a joiner without its context
    "%D8%A7%D9%84%D8%B9%D8%B1%D8%A8%D9%8A%D8%A9.example", "a%D8%A7.example",  // right-to-left rules
    "%E2%98%83.example",                 // snowman: a symbol
    "%F0%9F%98%80.example",              // emoji
    "%C2%AD.example",                    // a soft hyphen alone maps to nothing
    "%E2%84%A2.example",                 // trade mark sign maps to "tm"
    "%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9"
    "%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9"
    "%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9"
    "%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9.example",  // a label over 63 bytes once encoded
    "%FF.example",                       // not UTF-8
    // ASCII beyond letters, digits and hyphens: kept, as names of SRV services and other records carry them.
    "a_b.example", "_tarnwick._tcp.example", "a*b.example", "a~b.example", "a$b.example", "a=b.example",
    "a!b.example", "a'b.example", "a,b.example", "a;b.example", "a&b.example", "a+b.example", "a(b).example",
};

// Node accepts these; UTS #46 with CheckBidi does not.
const std::set<std::string> kBidiRefusals = {
    "a%D8%A7.example",
};

std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

TEST(IdnaOracleTest, AgreesWithNodeDomainToAscii) {
  auto oracle = velmora::testing::run_oracle("idna_oracle.mjs", {}, nlohmann::json(kHosts).dump());
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  auto results = nlohmann::json::parse(oracle.out);
  ASSERT_EQ(results.size(), kHosts.size());
  for (std::size_t i = 0; i < kHosts.size(); ++i) {
    SCOPED_TRACE("host: " + kHosts[i]);
    std::string node = results[i].get<std::string>();
    auto ours = domain_to_ascii(percent_decode(kHosts[i]));
    if (kBidiRefusals.count(kHosts[i]) != 0) {
      EXPECT_NE(node, "");
      EXPECT_FALSE(ours) << "we now accept it as " << *ours;
      continue;
    }
    EXPECT_EQ(ours ? *ours : std::string(), node) << (ours ? "" : "we refused: " + ours.error().text);
  }
}

}  // namespace
}  // namespace velmora::net
