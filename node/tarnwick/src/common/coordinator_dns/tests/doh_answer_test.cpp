// The DNS-over-HTTPS answer reader (frame, CNAME chain, A records, TTLs, limits), the usable-address test against
// Python's ipaddress, and the merge of the resolver's addresses into a caller's list.
#include "tarnwick/coordinator_dns/doh_answer.hpp"
#include "tarnwick/coordinator_dns/coordinator_dns.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "velmora/testing/oracle.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::coordinator_dns {
namespace {

constexpr std::string_view kHost = "coordinator.example";

std::string record(const std::string& name, int type, const std::string& data, const std::string& ttl = "60") {
  return R"({"name":")" + name + R"(","type":)" + std::to_string(type) + R"(,"TTL":)" + ttl + R"(,"data":")" + data + R"("})";
}

std::string answer(const std::vector<std::string>& records, const std::string& frame_extra = "",
                   const std::string& qname = "coordinator.example.") {
  std::string out = R"({"Status":0,)" + frame_extra + R"("Question":{"name":")" + qname + R"(","type":1},"Answer":[)";
  for (std::size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + records[i];
  return out + "]}";
}

std::string outcome(const std::string& body) {
  auto r = read_doh_answer(body, kHost);
  if (!r) return "fail";
  std::string out;
  for (const auto& a : r->addresses) out += a.to_string() + " ";
  return out + "ttl " + std::to_string(r->lifetime_seconds);
}

TEST(DohAnswer, FrameChainRecordsAndLimits) {
  const std::string a1 = record("coordinator.example.", 1, "203.0.114.1", "120");
  const std::string a2 = record("coordinator.example.", 1, "203.0.114.2", "60");
  // Nine CNAMEs listed last link first: the walk adds one name per pass and stops after 8.
  std::vector<std::string> nine;
  for (int i = 8; i >= 0; --i)
    nine.push_back(record(i == 0 ? "coordinator.example" : "c" + std::to_string(i) + ".example", 5, "c" + std::to_string(i + 1) + ".example"));
  auto nine_with_end = nine;
  nine_with_end.push_back(record("c9.example", 1, "203.0.114.9"));
  auto eight_with_end = std::vector<std::string>(nine.begin() + 1, nine.end());
  eight_with_end.push_back(record("c8.example", 1, "203.0.114.8"));
  std::vector<std::string> many(33, a1);
  std::vector<std::string> limit(32, a1);
  struct Case {
    const char* what;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"two A records, smallest TTL", answer({a1, a2}), "203.0.114.1 203.0.114.2 ttl 60"},
      {"TTL above 300", answer({record("coordinator.example", 1, "203.0.114.1", "86400")}), "203.0.114.1 ttl 300"},
      {"TTL 0", answer({record("coordinator.example", 1, "203.0.114.1", "0")}), "203.0.114.1 ttl 0"},
      {"chain in order", answer({record("coordinator.example.", 5, "A.example."), record("a.example", 5, "b.example"),
                                 record("b.example.", 1, "203.0.114.3", "30")}),
       "203.0.114.3 ttl 30"},
      {"chain last link first", answer({record("a.example", 5, "b.example", "20"), record("coordinator.example", 5, "a.example"),
                                        record("b.example", 1, "203.0.114.3"), record("a.example", 1, "203.0.114.4")}),
       "203.0.114.3 203.0.114.4 ttl 20"},
      {"A record off the chain ignored", answer({a1, record("other.example", 1, "10.0.0.1")}), "203.0.114.1 ttl 120"},
      {"nine CNAMEs: the end is past 8 passes", answer(nine_with_end), "fail"},
      {"eight CNAMEs: the end is reached", answer(eight_with_end), "203.0.114.8 ttl 60"},
      {"same address twice counts once", answer({a1, a1, a2}), "203.0.114.1 203.0.114.2 ttl 60"},
      {"four addresses", answer({a1, a2, record("coordinator.example", 1, "203.0.114.3"), record("coordinator.example", 1, "203.0.114.4")}),
       "203.0.114.1 203.0.114.2 203.0.114.3 203.0.114.4 ttl 60"},
      {"five addresses", answer({a1, a2, record("coordinator.example", 1, "203.0.114.3"), record("coordinator.example", 1, "203.0.114.4"),
                                 record("coordinator.example", 1, "203.0.114.5")}),
       "fail"},
      {"private address on the chain", answer({a1, record("coordinator.example", 1, "10.1.2.3")}), "fail"},
      {"placeholder on the chain", answer({record("coordinator.example", 1, "198.18.0.5")}), "fail"},
      {"not dotted decimal", answer({record("coordinator.example", 1, "2001:db8::1")}), "fail"},
      {"no address", answer({}), "fail"},
      {"TC true", answer({a1}, R"("TC":true,)"), "fail"},
      {"TC not a boolean passes", answer({a1}, R"("TC":"yes",)"), "203.0.114.1 ttl 120"},
      {"Status 2", R"({"Status":2,"Question":{"name":"coordinator.example","type":1},"Answer":[)" + a1 + "]}", "fail"},
      {"Status 0.0 is no integer", R"({"Status":0.0,"Question":{"name":"coordinator.example","type":1},"Answer":[)" + a1 + "]}", "fail"},
      {"Question an array", R"({"Status":0,"Question":[{"name":"coordinator.example","type":1}],"Answer":[)" + a1 + "]}", "fail"},
      {"Question of another name", answer({a1}, "", "other.example"), "fail"},
      {"Question name in capitals with dots", answer({a1}, "", "Coordinator.EXAMPLE.."), "203.0.114.1 ttl 120"},
      {"32 answers", answer(limit), "203.0.114.1 ttl 120"},
      {"33 answers", answer(many), "fail"},
      {"TTL -1", answer({record("coordinator.example", 1, "203.0.114.1", "-1")}), "fail"},
      {"TTL 1e2", answer({record("coordinator.example", 1, "203.0.114.1", "1e2")}), "fail"},
      {"CNAME target too long", answer({record("coordinator.example", 5, std::string(254, 'a')), a1}), "fail"},
      {"trailing garbage", answer({a1}) + " x", "fail"},
      {"trailing white space", answer({a1}) + " \n\t", "203.0.114.1 ttl 120"},
      {"not JSON", "<html>", "fail"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.body), c.expected) << c.what;
}

TEST(DohAnswer, UsableAddressesAgreeWithPythonIpaddress) {
  // Python decides membership of the same networks with its own code; addresses near every edge plus random ones.
  const std::vector<std::string> nets = {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
                                         "172.16.0.0/12", "192.0.0.0/24", "192.0.2.0/24", "192.168.0.0/16",
                                         "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/3"};
  std::vector<std::uint32_t> addresses;
  std::mt19937 rng(11);
  for (const auto& n : nets) {
    const auto slash = n.find('/');
    const std::uint32_t base = boost::asio::ip::make_address_v4(n.substr(0, slash)).to_uint();
    const int bits = std::stoi(n.substr(slash + 1));
    const std::uint32_t size = bits == 0 ? 0 : std::uint32_t(1) << (32 - bits);
    for (std::uint32_t a : {base - 1, base, base + size - 1, base + size}) addresses.push_back(a);
  }
  for (int i = 0; i < 400; ++i) addresses.push_back(static_cast<std::uint32_t>(rng()));
  std::ostringstream input;
  std::string ours;
  for (auto a : addresses) {
    const boost::asio::ip::address_v4 address(a);
    input << address.to_string() << "\n";
    ours += is_usable_public_ipv4(address) ? "1" : "0";
    EXPECT_EQ(is_placeholder_ipv4(address), (a >> 17) == (0xC6120000u >> 17)) << address.to_string();
  }
  std::string nets_arg;
  for (const auto& n : nets) nets_arg += n + " ";
  const auto py = velmora::testing::run_python(R"(
import ipaddress, sys
nets = [ipaddress.ip_network(n) for n in sys.argv[1].split()]
print("".join("0" if any(ipaddress.ip_address(l.strip()) in n for n in nets) else "1" for l in sys.stdin))
)", {nets_arg}, input.str());
  ASSERT_EQ(py.exit_code, 0) << py.err;
  EXPECT_EQ(ours + "\n", py.out);
}

TEST(DohAnswer, MergeKeepsTheCallersOrderAndAddsEachAddressOnce) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::make_address_v4;
  const std::vector<SocketAddr> list = {SocketAddr(make_address("198.18.0.5"), 11010), SocketAddr(make_address("2001:db8::7"), 11010),
                                        SocketAddr(make_address("203.0.114.2"), 11010), SocketAddr(make_address("198.19.255.1"), 11010)};
  const auto merged = merge_coordinator_addrs(list, {make_address_v4("203.0.114.1"), make_address_v4("203.0.114.2")}, 11010);
  std::vector<std::string> texts;
  for (const auto& a : merged) texts.push_back(a.address().to_string() + ":" + std::to_string(a.port()));
  EXPECT_EQ(texts, (std::vector<std::string>{"2001:db8::7:11010", "203.0.114.2:11010", "203.0.114.1:11010"}));
}

TEST(CoordinatorDnsFallback, OnlyTheCoordinatorsPlaceholdersUnderTheLauncherStartALookup) {
  // The resolver is a closed loopback port: a lookup that starts fails at once, and the request count shows it.
  using boost::asio::ip::make_address;
  velmora::async::ManualClock clock;
  const std::vector<SocketAddr> placeholders = {SocketAddr(make_address("198.19.1.1"), 11010)};
  const std::vector<SocketAddr> plain = {SocketAddr(make_address("203.0.114.1"), 11010)};
  struct Case {
    const char* what;
    std::optional<std::string> launcher;
    std::string scheme;
    std::string host;
    std::uint16_t port;
    std::vector<SocketAddr> list;
    bool looks_up;
  };
  const std::vector<Case> cases = {
      {"no launcher", std::nullopt, "tcp", "coordinator.example", 11010, placeholders, false},
      {"launcher with an empty value", "", "tcp", "coordinator.example", 11010, placeholders, true},
      {"upper-case host", "1", "udp", "COORDINATOR.Example", 11010, placeholders, true},
      {"trailing dot", "1", "tcp", "coordinator.example.", 11010, placeholders, false},
      {"another host", "1", "tcp", "coordinator.example.net", 11010, placeholders, false},
      {"port 11011", "1", "tcp", "coordinator.example", 11011, placeholders, false},
      {"scheme http", "1", "http", "coordinator.example", 11010, placeholders, false},
      {"scheme TCP", "1", "TCP", "coordinator.example", 11010, placeholders, false},
      {"no placeholder in the list", "1", "tcp", "coordinator.example", 11010, plain, false},
  };
  for (const auto& c : cases) {
    velmora::testing::ScopedEnv env("VELMORA_PARENT_PID", c.launcher);
    set_coordinator_dns_settings({"coordinator.example", "https://127.0.0.1:1/resolve?name=coordinator.example&type=A", ""}, clock);
    const auto before = coordinator_dns_request_count();
    const auto got = velmora::testing::run_coro(coordinator_dns_fallback(c.scheme, c.host, c.port, c.list));
    EXPECT_EQ(got, c.list) << c.what;
    EXPECT_EQ(coordinator_dns_request_count() - before, c.looks_up ? 1u : 0u) << c.what;
  }
}

}  // namespace
}  // namespace tarnwick::coordinator_dns
