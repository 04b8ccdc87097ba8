// The lab's NATs as coturn's own discovery tool sees them: the mapping (-m) and, on a flushed connection table,
// the filtering (-f) of every kind, from a host behind it towards the first STUN server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "velmora/testing/nat_lab.hpp"

namespace velmora::testing {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The tool's verdict for one behaviour: "independent", "address dependent" or "address and port dependent".
std::string verdict(const std::string& output, const std::string& behaviour) {
  const auto text = lower(output);
  for (std::string kind : {"address and port dependent", "address dependent", "endpoint independent"}) {
    if (text.find(kind + " " + behaviour) != std::string::npos) return kind;
  }
  return "none in: " + output;
}

TEST(NatLabNatDiscovery, EveryKindBehavesAsNamed) {
  struct Case {
    NatKind kind;
    std::string mapping;
    std::string filtering;  // empty: not checked (a symmetric NAT's filtering follows its mapping)
  };
  const std::vector<Case> cases = {
      {NatKind::FullCone, "endpoint independent", "endpoint independent"},
      {NatKind::FullConeTranslating, "endpoint independent", "endpoint independent"},
      {NatKind::Restricted, "endpoint independent", "address dependent"},
      {NatKind::PortRestricted, "endpoint independent", "address and port dependent"},
      {NatKind::SymmetricEasyInc, "address and port dependent", ""},
      {NatKind::SymmetricEasyDec, "address and port dependent", ""},
      {NatKind::Symmetric, "address and port dependent", ""},
  };
  NatLab lab("nld");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(nat_kind_name(c.kind)));
    auto& host = lab.add_nat_host("nlh", c.kind);
    ProcessOptions limit;
    limit.timeout = std::chrono::seconds(60);
    const auto mapping = host.ns.run({"turnutils_natdiscovery", "-m", "198.51.100.1"}, limit);
    ASSERT_FALSE(mapping.timed_out);
    EXPECT_EQ(verdict(mapping.out + mapping.err, "mapping"), c.mapping);
    if (c.filtering.empty()) continue;
    // A fresh start for the filtering run: the mapping run contacted the server's other address too.
    ASSERT_EQ(host.router->run({"conntrack", "-F"}).exit_code, 0);
    if (c.kind == NatKind::Restricted) {
      ASSERT_EQ(host.router->run({"nft", "flush", "set", "ip", "natlab", "contacted"}).exit_code, 0);
    }
    const auto filtering = host.ns.run({"turnutils_natdiscovery", "-f", "198.51.100.1"}, limit);
    ASSERT_FALSE(filtering.timed_out);
    EXPECT_EQ(verdict(filtering.out + filtering.err, "filtering"), c.filtering);
  }
}

}  // namespace
}  // namespace velmora::testing
