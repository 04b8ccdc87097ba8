// The P2P socket binding: which interfaces may carry the traffic, how "auto" reads the default route, what a named
// interface that is gone gives, and that "auto" outcomes are kept for 10 s on the binding's clock.
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/io_context.hpp>

#include "tarnwick/network/p2p_bind.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::network {
namespace {
namespace asio = boost::asio;

// Builds an interface that is marked up. make_address_v4 throws on malformed text, so a mistyped
// address in a test ends that test with an exception instead of being left out.
NetworkInterface iface(std::string name, unsigned index, std::vector<std::string> ipv4s) {
  NetworkInterface i;
  i.name = std::move(name);
  i.index = index;
  i.up = true;
  for (const auto& text : ipv4s) i.ipv4s.push_back(asio::ip::make_address_v4(text));
  return i;
}

// Restores the process's settings when a test ends.
struct SettingsScope {
  // The settings belong to the whole process, so the scope must stay alive until the last bind of
  // its test. The destructor puts the defaults back even when a failed ASSERT returns early.
  explicit SettingsScope(P2pSettings s) { set_p2p_settings(std::move(s)); }
  ~SettingsScope() { set_p2p_settings(default_p2p_settings()); }
};

TEST(P2pBind, CandidatesNeedOneUsableIpv4) {
  // The first five have no usable address: loopback, multicast, link-local, unspecified and none
  // at all. eth0 lists a link-local address before a usable one, so a single usable address is
  // enough and its position does not matter.
  const auto candidates = p2p_candidates({
      iface("lo", 1, {"127.0.0.1"}),
      iface("mc", 2, {"224.0.0.5"}),
      iface("ll", 3, {"169.254.7.1"}),
      iface("zero", 4, {"0.0.0.0"}),
      iface("none", 5, {}),
      iface("eth0", 6, {"169.254.1.1", "192.0.2.10"}),
      iface("eth1", 7, {"10.1.2.3"}),
  });
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].name, "eth0");
  // The index is the interface's own number, 6, and not its position in the result.
  EXPECT_EQ(candidates[0].index, 6u);
  EXPECT_EQ(candidates[1].name, "eth1");
}

TEST(P2pBind, RouteOutputNamesTheFirstInterfaceLine) {
  struct Case {
    std::string output;
    std::optional<std::string> expected;
  };
  // The first line with the key wins, spaces and a carriage return around the value are dropped,
  // and the key must open its line after any indentation, which is why "my interface:" does not
  // count.
  const std::vector<Case> cases = {
      {"   route to: default\ndestination: default\n  interface: en0\n      flags: <UP>\n", "en0"},
      {"interface:   wg0  \r\ninterface: en1\n", "wg0"},
      {"  interface:\n", ""},
      {"gateway: 192.0.2.1\n", std::nullopt},
      {"", std::nullopt},
      {"my interface: en0\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(route_output_interface(c.output), c.expected) << c.output;
}

TEST(P2pBind, AutoChoosesTheRoutedCandidateElseTheOnlyOne) {
  const std::vector<P2pCandidate> two = {{"en0", 4}, {"en1", 5}};
  const std::vector<P2pCandidate> one = {{"en0", 4}};
  const std::vector<P2pCandidate> zero_index = {{"en0", 0}};
  // The route names en1, which is a candidate, so its index 5 is chosen.
  EXPECT_EQ(choose_auto_interface(two, "en1"), 5u);
  EXPECT_EQ(choose_auto_interface(two, "utun3"), std::nullopt);  // the route goes through a tunnel
  EXPECT_EQ(choose_auto_interface(two, std::nullopt), std::nullopt);
  // A sole candidate is taken even when the route names another interface or none.
  EXPECT_EQ(choose_auto_interface(one, "utun3"), 4u);
  EXPECT_EQ(choose_auto_interface(one, std::nullopt), 4u);
  EXPECT_EQ(choose_auto_interface({}, "en0"), std::nullopt);
  // Index 0 does not identify an interface, so it gives no choice even though the name matches.
  EXPECT_EQ(choose_auto_interface(zero_index, "en0"), std::nullopt);
}

TEST(P2pBind, VariableAbsentGivesAPlainSocketOnThePort) {
  std::atomic<int> listings{0};
  // The three members are, in order, the source of the variable, the route command and the
  // interface listing. The listing counts its calls so the test can show that it is not consulted.
  SettingsScope scope(P2pSettings{[] { return std::optional<std::string>(); }, nullptr, [&] {
                                    ++listings;
                                    return std::vector<NetworkInterface>{};
                                  }});
  asio::io_context io;
  // Port 0 lets the system pick a free port, which the test then reads back from the socket.
  auto socket = velmora::testing::run_coro(io, bind_to_p2p_interface(io.get_executor(), 0));
  ASSERT_TRUE(socket) << socket.error().message();
  const auto local = socket.value()->local_endpoint();
  EXPECT_TRUE(local.address().is_v4());
  EXPECT_TRUE(local.address().is_unspecified());
  EXPECT_NE(local.port(), 0);
  EXPECT_EQ(listings.load(), 0);

  // The port asked for is the port bound; a port in use is the bind's own error.
  auto again = velmora::testing::run_coro(io, bind_to_p2p_interface(io.get_executor(), local.port()));
  // The first socket is still open and holds the port, so the second bind must fail.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::address_in_use);
}

TEST(P2pBind, NamesThatNoCandidateHasAreRefused) {
  asio::io_context io;
  // "Auto" and " auto" are treated as interface names, so the keyword is matched exactly, by case
  // and without trimming. "lo" is listed but is no candidate, and "eth9" is not listed.
  for (std::string value : {"", "Auto", " auto", "lo", "eth9"}) {
    SettingsScope scope(P2pSettings{[value] { return std::optional<std::string>(value); }, nullptr, [] {
                                      return std::vector<NetworkInterface>{iface("lo", 1, {"127.0.0.1"})};
                                    }});
    auto socket = velmora::testing::run_coro(io, bind_to_p2p_interface(io.get_executor(), 0));
    ASSERT_FALSE(socket) << "'" << value << "'";
    // The error keeps the plain errno value, has its own message and still compares equal to the
    // portable condition, so callers may test it either way.
    EXPECT_EQ(socket.error().value(), EADDRNOTAVAIL);
    EXPECT_EQ(socket.error().message(), "P2P interface is no longer available");
    EXPECT_EQ(socket.error(), std::errc::address_not_available);
  }
}

TEST(P2pBind, AutoOutcomeIsKeptForTenSecondsOfTheClock) {
  std::atomic<int> route_runs{0};
  // Two candidates and no interface line: the outcome is "none" (unpinned), cached like an index.
  SettingsScope scope(P2pSettings{[] { return std::optional<std::string>("auto"); },
                                  [&] {
                                    ++route_runs;
                                    return std::optional<std::string>("gateway: 192.0.2.1\n");
                                  },
                                  [] {
                                    return std::vector<NetworkInterface>{iface("a0", 90, {"192.0.2.1"}),
                                                                         iface("a1", 91, {"192.0.2.2"})};
                                  }});
  velmora::async::ManualClock clock;
  asio::io_context io;
  // Port 0 on each call keeps repeated binds from colliding with each other.
  auto bind = [&] { return velmora::testing::run_coro(io, bind_to_p2p_interface(io.get_executor(), 0, clock)); };
  ASSERT_TRUE(bind());
  const int first = route_runs.load();  // 1, or 0 when an earlier test's outcome is still fresh on the manual clock
  // Nine seconds is inside the ten, so the second bind must not run the route command again.
  clock.advance(std::chrono::seconds(9));
  ASSERT_TRUE(bind());
  EXPECT_EQ(route_runs.load(), first);
  // This is 11 s after the second bind and 20 s after the first, so the kept outcome is stale even
  // if the second bind had renewed it.
  clock.advance(std::chrono::seconds(11));
  ASSERT_TRUE(bind());
  EXPECT_EQ(route_runs.load(), first + 1);
}

}  // namespace
}  // namespace tarnwick::network
