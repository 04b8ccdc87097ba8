// P2P sockets in a namespace of the test with two uplinks that both reach 192.0.2.9 (a different peer namespace
// behind each): a socket pinned to one uplink leaves only through it, "auto" follows the default route that the
// stand-in route tool reports, and a route tool that hangs is given up after 2 s (the socket stays unpinned).
#include <gtest/gtest.h>

#include <poll.h>

#include <fstream>

#include <boost/asio/io_context.hpp>

#include "tarnwick/network/p2p_bind.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::network {
namespace {
namespace asio = boost::asio;
using velmora::testing::NetNs;

struct SettingsScope {
  explicit SettingsScope(P2pSettings s) { set_p2p_settings(std::move(s)); }
  ~SettingsScope() { set_p2p_settings(default_p2p_settings()); }
};

// A datagram socket on 192.0.2.9:9999 in `ns`; whether a datagram reached it within `wait`.
struct Receiver {
  int fd = -1;
  explicit Receiver(const NetNs& ns) {
    fd = ns.in([] {
      const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(9999);
      a.sin_addr.s_addr = htonl(0xC0000209);
      EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      return s;
    });
  }
  ~Receiver() { ::close(fd); }
  bool got_one(std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
    char buffer[64];
    return ::recv(fd, buffer, sizeof buffer, 0) > 0;
  }
};

struct TwoUplinks : ::testing::Test {
  velmora::testing::NetLab lab;
  NetNs& host = lab.add_namespace("pbh");
  NetNs& peer1 = lab.add_namespace("pb1");
  NetNs& peer2 = lab.add_namespace("pb2");
  std::unique_ptr<Receiver> r1, r2;

  void SetUp() override {
    lab.add_veth(host, "up1", peer1, "dn0");
    lab.add_veth(host, "up2", peer2, "dn0");
    lab.add_address(host, "up1", "10.1.0.2/24");
    lab.add_address(host, "up2", "10.2.0.2/24");
    lab.add_address(peer1, "dn0", "10.1.0.1/24");
    lab.add_address(peer2, "dn0", "10.2.0.1/24");
    lab.add_address(peer1, "dn0", "192.0.2.9/32");
    lab.add_address(peer2, "dn0", "192.0.2.9/32");
    lab.add_route(host, "default", "10.1.0.1");
    ASSERT_EQ(host.run({"ip", "route", "add", "default", "via", "10.2.0.1", "metric", "200"}).exit_code, 0);
    r1 = std::make_unique<Receiver>(peer1);
    r2 = std::make_unique<Receiver>(peer2);
  }

  // Binds through bind_to_p2p_interface in the host namespace and sends one datagram to 192.0.2.9:9999.
  std::error_code send_one(velmora::async::Clock& clock = velmora::async::real_clock()) {
    return host.in([&]() -> std::error_code {
      asio::io_context io;
      auto socket = velmora::testing::run_coro(io, bind_to_p2p_interface(io.get_executor(), 0, clock));
      if (!socket) return socket.error();
      const char byte = 'x';
      socket.value()->send_to(asio::buffer(&byte, 1), {asio::ip::make_address("192.0.2.9"), 9999});
      return {};
    });
  }
};

P2pSettings with_value(std::string value, std::optional<std::filesystem::path> tools = VELMORA_TEST_TOOL_DIR) {
  auto s = default_p2p_settings(std::move(tools));
  s.interface_variable = [value] { return std::optional<std::string>(value); };
  return s;
}

TEST_F(TwoUplinks, NamedAndAutoPinning) {
  struct Case {
    std::optional<std::string> value;  // none: the variable is absent
    bool via_first;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, true}, {"up2", false}, {"up1", true}, {"auto", true}}) {
    SCOPED_TRACE(c.value.value_or("(absent)"));
    auto s = with_value(c.value.value_or(""));
    if (!c.value) s.interface_variable = [] { return std::optional<std::string>(); };
    SettingsScope scope(std::move(s));
    ASSERT_FALSE(send_one());
    EXPECT_EQ(r1->got_one(std::chrono::seconds(c.via_first ? 10 : 1)), c.via_first);
    EXPECT_EQ(r2->got_one(std::chrono::seconds(c.via_first ? 1 : 10)), !c.via_first);
  }
  SettingsScope scope(with_value("up9"));
  EXPECT_EQ(send_one(), std::errc::address_not_available);
}

TEST_F(TwoUplinks, HangingRouteToolIsGivenUpAfterTwoSeconds) {
  velmora::testing::TempDir tools;
  {
    std::ofstream script(tools / "route");
    script << "#!/bin/sh\nexec sleep 30\n";
  }
  std::filesystem::permissions(tools / "route", std::filesystem::perms::owner_all);
  SettingsScope scope(with_value("auto", tools.path()));
  // A clock an hour ahead: an "auto" outcome that an earlier test left in the process's cache is stale on it.
  velmora::async::ManualClock later(std::chrono::steady_clock::now() + std::chrono::hours(1),
                                    std::chrono::system_clock::now());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(send_one(later));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(20));
  // Two candidates and no route: unpinned, so the main routing table's default (up1) carries it.
  EXPECT_TRUE(r1->got_one(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace tarnwick::network
