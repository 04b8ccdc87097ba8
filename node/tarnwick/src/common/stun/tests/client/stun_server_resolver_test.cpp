// The server-list resolver: TXT expansion order and bounds, the default port, the family filter and sampling.
// Entries are address literals (answered without any name server) and TXT texts come from a scripted lookup.
#include <gtest/gtest.h>

#include <map>

#include <boost/asio/io_context.hpp>

#include "tarnwick/stun_client/stun_server_resolver.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::stun_client {
namespace {
namespace asio = boost::asio;

struct TxtScope {
  explicit TxtScope(std::map<std::string, std::string> records, std::vector<std::string>* asked) {
    auto s = stun_settings();
    saved = s;
    s.txt_lookup = [records, asked](std::string domain)
        -> asio::awaitable<velmora::Result<std::string, common::CommonError>> {
      asked->push_back(domain);
      auto it = records.find(domain);
      if (it == records.end()) co_return velmora::err(common::CommonError::NotFound{});
      co_return it->second;
    };
    set_stun_settings(s);
  }
  ~TxtScope() { set_stun_settings(saved); }
  StunSettings saved;
};

std::vector<std::string> resolve_all(std::vector<std::string> names, std::uint32_t sample, bool v6) {
  asio::io_context io;
  return velmora::testing::run_coro(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    StunServerResolver resolver(names, sample, v6);
    std::vector<std::string> out;
    while (auto next = co_await resolver.next()) out.push_back(to_string(*next));
    co_return out;
  }());
}

TEST(StunServerResolver, TxtEntriesGoFirstAndChainsEnd) {
  std::vector<std::string> asked;
  TxtScope txt({{"list.test", "192.0.2.1 txt:more.test 192.0.2.2:4000"},
                {"more.test", "192.0.2.3  192.0.2.4"},  // two spaces: one empty entry, skipped
                {"loop.test", "txt:loop.test 192.0.2.9"}},
               &asked);
  EXPECT_EQ(resolve_all({"txt:list.test", "192.0.2.5"}, 1, false),
            (std::vector<std::string>{"192.0.2.1:3478", "192.0.2.3:3478", "192.0.2.4:3478", "192.0.2.2:4000",
                                      "192.0.2.5:3478"}));
  // A record that names itself is expanded once.
  asked.clear();
  EXPECT_EQ(resolve_all({"txt:loop.test"}, 1, false), std::vector<std::string>{"192.0.2.9:3478"});
  EXPECT_EQ(asked, std::vector<std::string>{"loop.test"});
  // A failed lookup is skipped.
  EXPECT_EQ(resolve_all({"txt:missing.test", "192.0.2.6"}, 1, false), std::vector<std::string>{"192.0.2.6:3478"});
}

TEST(StunServerResolver, TxtExpansionsAreBounded) {
  std::vector<std::string> asked;
  std::map<std::string, std::string> records;
  for (int i = 0; i < 20; ++i) records["d" + std::to_string(i)] = "txt:d" + std::to_string(i + 1);
  TxtScope txt(records, &asked);
  EXPECT_TRUE(resolve_all({"txt:d0"}, 1, false).empty());
  EXPECT_EQ(asked.size(), kMaxTxtExpansions);
  EXPECT_EQ(split_txt_entries(std::string(100, ' ')).size(), kMaxTxtEntries);
}

TEST(StunServerResolver, FamilyFilterAndForms) {
  EXPECT_EQ(resolve_all({"[2001:db8::1]:3478", "192.0.2.7"}, 10, true), std::vector<std::string>{"[2001:db8::1]:3478"});
  EXPECT_EQ(resolve_all({"[2001:db8::1]:3478", "192.0.2.7"}, 10, false), std::vector<std::string>{"192.0.2.7:3478"});
  EXPECT_TRUE(resolve_all({}, 1, false).empty());
  // An unbracketed IPv6 address fails its lookup and is skipped.
  EXPECT_EQ(resolve_all({"2001:db8::1", "192.0.2.8:1"}, 1, false), std::vector<std::string>{"192.0.2.8:1"});
}

TEST(StunServerResolver, PiecesAndSamples) {
  EXPECT_EQ(split_txt_entries("a b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(split_txt_entries("a  b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split_txt_entries(""), std::vector<std::string>{""});
  EXPECT_EQ(split_host_port("[2001:db8::1]:80"), (std::pair<std::string, std::uint16_t>{"2001:db8::1", 80}));
  EXPECT_EQ(split_host_port("host:3478"), (std::pair<std::string, std::uint16_t>{"host", 3478}));
  EXPECT_EQ(split_host_port("host:"), std::nullopt);
  EXPECT_EQ(split_host_port("host:70000"), std::nullopt);
  std::vector<SocketAddr> five;
  for (std::uint16_t p = 1; p <= 5; ++p) five.emplace_back(asio::ip::make_address("2001:db8::1"), p);
  EXPECT_EQ(sample_addresses(five, 10, [](std::size_t) -> std::size_t { return 0; }), five);
  // The i-th further address replaces position k when the draw k is below the count.
  const auto sample = sample_addresses(five, 2, [](std::size_t n) { return n == 2 ? 1 : n; });
  ASSERT_EQ(sample.size(), 2u);
  EXPECT_EQ(sample[0].port(), 1);
  EXPECT_EQ(sample[1].port(), 3);
}

}  // namespace
}  // namespace tarnwick::stun_client
