// Tunnel sockets stay with the node: a program it starts (a child made by posix_spawn, as the node's own command
// runner makes them) inherits none of them, checked by what Debian's python3 finds in its own /proc/self/fd.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include <boost/asio/io_context.hpp>

#include "tarnwick/stun/stun_codec.hpp"
#include "tarnwick/stun/transaction_marker.hpp"
#include "tarnwick/tunnel/tcp.hpp"
#include "tarnwick/tunnel/udp_connector.hpp"
#include "tarnwick/tunnel/udp_listener.hpp"
#include "tarnwick/tunnel/unix.hpp"
#include "velmora/log/log.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::tunnel {
namespace {

using velmora::testing::run_coro;

// The sockets this process holds, as the kernel names them ("socket:[inode]").
std::set<std::string> own_sockets() {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) out.insert(target.string());
  }
  return out;
}

// The sockets a spawned python3 finds open in itself, one name a line.
std::set<std::string> sockets_a_child_inherits() {
  auto r = velmora::testing::run_python(
      "import os\n"
      "for f in os.listdir('/proc/self/fd'):\n"
      "    try:\n"
      "        t = os.readlink('/proc/self/fd/' + f)\n"
      "    except OSError:\n"
      "        continue\n"
      "    if t.startswith('socket:'):\n"
      "        print(t)\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::set<std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) out.insert(line);
  return out;
}

struct Case {
  const char* name;
  // Makes the tunnels of the case (with the listener they need, which is gone again when it returns).
  std::function<asio::awaitable<std::vector<TunnelPtr>>(const std::filesystem::path& dir)> open;
};

asio::awaitable<std::vector<TunnelPtr>> tcp_pair(std::string host) {
  std::vector<TunnelPtr> out;
  TcpTunnelListener listener(Url::parse("tcp://" + host + ":0").value());
  EXPECT_TRUE(co_await listener.listen());
  TcpTunnelConnector connector(
      Url::parse("tcp://" + host + ":" + std::to_string(*listener.local_url().port())).value());
  auto c = co_await connector.connect();
  auto a = co_await listener.accept();
  EXPECT_TRUE(c && a);
  if (c) out.push_back(std::move(*c));
  if (a) out.push_back(std::move(*a));
  co_return out;
}

asio::awaitable<std::vector<TunnelPtr>> unix_pair(const std::filesystem::path& dir) {
  std::vector<TunnelPtr> out;
  auto url = Url::parse("unix://" + (dir / "inherit.sock").string()).value();
  UnixTunnelListener listener(url, true);
  EXPECT_TRUE(co_await listener.listen());
  UnixTunnelConnector connector(url);
  auto c = co_await connector.connect();
  auto a = co_await listener.accept();
  EXPECT_TRUE(c && a);
  if (c) out.push_back(std::move(*c));
  if (a) out.push_back(std::move(*a));
  co_return out;
}

asio::awaitable<std::vector<TunnelPtr>> udp_client(std::string host) {
  std::vector<TunnelPtr> out;
  UdpTunnelListener listener(Url::parse("udp://" + host + ":0").value());
  EXPECT_TRUE(co_await listener.listen());
  UdpTunnelConnector connector(
      Url::parse("udp://" + host + ":" + std::to_string(*listener.local_url().port())).value());
  auto c = co_await connector.connect();
  EXPECT_TRUE(c);
  if (c) out.push_back(std::move(*c));
  co_return out;
}

TEST(TunnelSockets, NoneIsInheritedByASpawnedProgram) {
  const Case cases[] = {
      {"tcp connect and accept over IPv4", [](const auto&) { return tcp_pair("127.0.0.1"); }},
      {"tcp connect and accept over IPv6", [](const auto&) { return tcp_pair("[::1]"); }},
      {"unix connect and accept", unix_pair},
      {"udp connect over IPv4", [](const auto&) { return udp_client("127.0.0.1"); }},
      {"udp connect over IPv6", [](const auto&) { return udp_client("[::1]"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmora::testing::TempDir dir;
    asio::io_context io;
    const auto before = own_sockets();
    // The connections' own tasks run for as long as their tunnels: the case is done once the tunnels are made.
    auto tunnels = run_coro(io, c.open(dir.path()), {.after_done = velmora::testing::AfterDone::Stop});
    std::set<std::string> made;
    for (const auto& s : own_sockets()) {
      if (!before.contains(s)) made.insert(s);
    }
    ASSERT_FALSE(made.empty());
    for (const auto& s : sockets_a_child_inherits()) EXPECT_FALSE(made.contains(s)) << s << " reached the child";
    tunnels.clear();
  }
}

// Looks at the process's sockets while the STUN responder logs its answer, that is while the socket it answered
// from still exists.
class AtStunAnswer final : public velmora::log::Sink {
 public:
  bool enabled(velmora::log::Level, std::string_view) const override { return true; }
  void write(const velmora::log::Record& record) override {
    if (record.message != "udp respond stun packet done" || seen) return;
    seen = true;
    open = own_sockets();
    inherited = sockets_a_child_inherits();
  }
  bool seen = false;
  std::set<std::string> open;
  std::set<std::string> inherited;
};

TEST(TunnelSockets, TheSocketAStunAnswerLeavesFromIsNotInherited) {
  // A request asking for another port is answered from a socket of its own, made for that one answer.
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    asio::io_context io;
    const auto ip = asio::ip::make_address(host);
    UdpTunnelListener listener(Url::parse(ip.is_v6() ? "udp://[::1]:0" : "udp://127.0.0.1:0").value());
    ASSERT_TRUE(run_coro(io, listener.listen(), {.after_done = velmora::testing::AfterDone::Stop}));
    UdpSocket client(io, UdpEndpoint(ip, 0));
    const auto before = own_sockets();

    auto sink = std::make_shared<AtStunAnswer>();
    auto previous = velmora::log::set_sink(sink);
    stun::StunMessage request;
    request.transaction_id = stun::make_marked_transaction_id(0x01020304);
    request.add(stun::ChangeRequest{false, true});
    client.send_to(asio::buffer(*stun::encode_stun_message(request)),
                   UdpEndpoint(ip, listener.socket()->local_endpoint().port()));
    std::array<std::uint8_t, 64> answer{};
    UdpEndpoint from;
    auto received = run_coro(io, client.async_receive_from(asio::buffer(answer), from, asio::use_awaitable),
                             {.limit = std::chrono::seconds(10), .after_done = velmora::testing::AfterDone::Stop});
    velmora::log::set_sink(previous);
    EXPECT_GT(received, 0u);
    EXPECT_NE(from.port(), listener.socket()->local_endpoint().port());

    ASSERT_TRUE(sink->seen);
    std::set<std::string> made;
    for (const auto& s : sink->open) {
      if (!before.contains(s)) made.insert(s);
    }
    ASSERT_FALSE(made.empty());
    for (const auto& s : sink->inherited) EXPECT_FALSE(made.contains(s)) << s << " reached the child";
  }
}

}  // namespace
}  // namespace tarnwick::tunnel
