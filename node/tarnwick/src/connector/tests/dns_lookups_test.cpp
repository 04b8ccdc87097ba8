// TXT texts and SRV records turned into candidates, and the weighted choice among them.
#include <gtest/gtest.h>

#include "tarnwick/connector/dns_connector.hpp"
#include "tarnwick/connector/dns_lookups.hpp"
#include "velmora/log/capture.hpp"

namespace tarnwick::connector {
namespace {

TEST(DnsLookups, TxtUrlsBetweenSingleSpaces) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"tcp://10.0.0.1:11010 udp://10.0.0.1:11010", {"tcp://10.0.0.1:11010", "udp://10.0.0.1:11010"}},
      {"tcp://10.0.0.1:11010  junk udp://10.0.0.1:11010", {"tcp://10.0.0.1:11010", "udp://10.0.0.1:11010"}},
      {"tcp://10.0.0.1:11010\tudp://10.0.0.1:11010", {}},
      {"   ", {}},
      {"", {}},
  };
  for (const auto& [text, urls] : cases) {
    std::vector<std::string> got;
    for (const auto& u : parse_txt_urls(text)) got.push_back(u.to_string());
    EXPECT_EQ(got, urls) << text;
  }
  EXPECT_EQ(first_txt_string({{{"first", "second"}}, {{"other"}}}), "first");
  EXPECT_EQ(first_txt_string({{{}}}), "");
  EXPECT_EQ(first_txt_string({}), "");
}

TEST(DnsLookups, SrvRecordsBecomeCandidates) {
  velmora::log::ScopedLogCapture capture;
  SrvCandidates candidates;
  std::vector<dns::SrvRecord> records = {
      {10, 1, 11010, "node.test."}, {0, 0, 11010, "zero.test."}, {5, 0, 0, "port0.test."},
      {20, 0, 11010, "node.test."},  // the same URL again: one value per URL
      {1, 0, 11011, "bad host.test."},
      // Targets that a URL reads as something else: a path that swallows the port, a user before another host.
      {1, 0, 11012, "node.t/st."}, {1, 0, 11013, "user@other.test."},
  };
  auto inserted = add_srv_records(records, tunnel::IpScheme::Udp, "_tarnwick._udp.d.test", candidates);
  EXPECT_EQ(inserted, (std::vector<std::string>{"udp://node.test.:11010", "udp://zero.test.:11010", "udp://node.test.:11010"}));
  auto entries = candidates.take();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (std::pair<std::string, std::uint64_t>{"udp://node.test.:11010", 20}));
  EXPECT_EQ(entries[1], (std::pair<std::string, std::uint64_t>{"udp://zero.test.:11010", 0}));
  EXPECT_EQ(capture.count_prefix("got invalid srv record"), 4u);
  EXPECT_EQ(srv_query_name(tunnel::IpScheme::Tcp, "d.test"), "_tarnwick._tcp.d.test");
}

TEST(DnsLookups, ChoiceWeightedByPriority) {
  std::vector<std::pair<std::string, std::uint64_t>> entries = {{"a", 0}, {"b", 10}, {"c", 5}};
  for (std::uint64_t draw = 0; draw < 10; ++draw) EXPECT_EQ(choose_by_priority(entries, draw), 1u);
  for (std::uint64_t draw = 10; draw < 15; ++draw) EXPECT_EQ(choose_by_priority(entries, draw), 2u);
  EXPECT_EQ(choose_by_priority(entries, 15), std::nullopt);
  EXPECT_EQ(choose_by_priority({{"a", 0}, {"b", 0}}, 0), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::connector
