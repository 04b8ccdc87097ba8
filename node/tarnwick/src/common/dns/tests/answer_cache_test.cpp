// The answer cache and the time-to-live reader, on answers written by dnspython (Debian's python3-dnspython):
// compressed names, several records, a question section of its own.
#include "tarnwick/dns/answer_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmora/testing/oracle.hpp"

namespace tarnwick::dns {
namespace {

using namespace std::chrono_literals;

// A response to `name`/`type` holding the given records, as hex. Each record is "ttl rdtype text".
velmora::Bytes answer_from_python(const std::string& name, const std::string& type,
                                  const std::vector<std::string>& records) {
  const std::string code = R"(
import sys, dns.message, dns.rrset, dns.rdatatype
name, rdtype = sys.argv[1], sys.argv[2]
q = dns.message.make_query(name, rdtype)
r = dns.message.make_response(q)
for spec in sys.argv[3:]:
    ttl, t, text = spec.split(' ', 2)
    r.answer.append(dns.rrset.from_text(name, int(ttl), 'IN', t, text))
sys.stdout.write(r.to_wire().hex())
)";
  std::vector<std::string> argv = {name, type};
  argv.insert(argv.end(), records.begin(), records.end());
  auto run = velmora::testing::run_python(code, argv);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  velmora::Bytes bytes;
  for (std::size_t i = 0; i + 1 < run.out.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(run.out.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

TEST(AnswerMinTtl, ShortestRecordOfAnswersWrittenByDnspython) {
  struct Case {
    std::string type;
    std::vector<std::string> records;
    std::optional<std::uint32_t> ttl;
  } cases[] = {
      {"A", {"300 A 10.0.0.1"}, 300},
      {"A", {"300 A 10.0.0.1", "300 A 10.0.0.2"}, 300},
      {"TXT", {"60 TXT \"tcp://10.0.0.1:11010\"", "3600 TXT \"second\""}, 60},
      {"SRV", {"7 SRV 10 5 11010 node.example."}, 7},
      {"AAAA", {"0 AAAA 2001:db8::1"}, 0},
      // The top bit set counts as 0.
      {"A", {"2147483648 A 10.0.0.1"}, 0},
      {"A", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto wire = answer_from_python("peer.example.", c.type, c.records);
    ASSERT_FALSE(wire.empty());
    EXPECT_EQ(answer_min_ttl(wire), c.ttl) << c.type << " " << c.records.size();
  }
}

TEST(AnswerMinTtl, TruncatedAndMalformedMessagesGiveNothing) {
  auto wire = answer_from_python("peer.example.", "A", {"300 A 10.0.0.1"});
  ASSERT_FALSE(wire.empty());
  for (std::size_t cut = 0; cut < wire.size(); ++cut) {
    EXPECT_EQ(answer_min_ttl(std::span(wire).first(cut)), std::nullopt) << cut;
  }
  // A label kind that is not in use.
  auto bad = wire;
  bad[12] = 0x45;
  EXPECT_EQ(answer_min_ttl(bad), std::nullopt);
}

TEST(AnswerCache, KeepsForTheTimeToLiveAndDropsTheLeastRecentlyUsed) {
  auto short_lived = answer_from_python("a.example.", "A", {"5 A 10.0.0.1"});
  auto zero = answer_from_python("z.example.", "A", {"0 A 10.0.0.1"});
  const velmora::async::MonoTime t0{};
  AnswerCache cache(3);
  cache.store("a", short_lived, t0);
  cache.store("z", zero, t0);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.find("a", t0 + 4999ms), short_lived);
  EXPECT_EQ(cache.find("a", t0 + 5s), std::nullopt);
  EXPECT_EQ(cache.size(), 0u);

  cache.store("1", short_lived, t0);
  cache.store("2", short_lived, t0);
  cache.store("3", short_lived, t0);
  // Reading "1" makes "2" the least recently used, so "4" pushes it out.
  EXPECT_TRUE(cache.find("1", t0).has_value());
  cache.store("4", short_lived, t0);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.find("2", t0).has_value());
  for (const char* kept : {"1", "3", "4"}) EXPECT_TRUE(cache.find(kept, t0).has_value()) << kept;
  // Storing a key again replaces its answer and time; an answer that may not be kept removes the old one.
  cache.store("1", answer_from_python("b.example.", "A", {"1 A 10.0.0.9"}), t0);
  EXPECT_TRUE(cache.find("1", t0).has_value());
  EXPECT_FALSE(cache.find("1", t0 + 1s).has_value());
  cache.store("3", zero, t0);
  EXPECT_FALSE(cache.find("3", t0).has_value());
}

}  // namespace
}  // namespace tarnwick::dns
