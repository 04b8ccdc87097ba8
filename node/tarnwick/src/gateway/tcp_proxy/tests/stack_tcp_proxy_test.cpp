// The TCP proxy over the user-space stack, end to end: a peer's stack connects to a proxied (mapped) address, the
// proxy's stack takes the readdressed connection and carries it on over the kernel to Debian's python3 echo server
// on loopback; the bytes and their SHA-256 as the server saw them, connections at once, the entry's life, and the
// destinations that fail (refused, denied) closing the peer's connection.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/gateway/stack_tcp_proxy.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/select.hpp"
#include "velmora/async/task.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/setup_error.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::gateway {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using velmora::net::Ipv4Addr;

const Ipv4Addr kMappedHost{{10, 1, 2, 3}};   // the peers address it; the real host behind it is 127.0.0.1

// Debian's python3 echo server on loopback; its port and its log of what it received.
class EchoServer {
 public:
  EchoServer()
      : port_file_(dir_ / "port"),
        log_file_(dir_ / "log"),
        process_({velmora::testing::debian_python(),
                  (velmora::testing::component_dir() / "tests/oracles/echo_server.py").string(), port_file_.string(),
                  log_file_.string()}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(port_file_)) {
      if (!process_.running()) throw velmora::testing::TestSetupError("echo server exited");
      if (std::chrono::steady_clock::now() > deadline) throw velmora::testing::TestSetupError("echo server: no port");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(port_file_);
    in >> port_;
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> log() const {
    std::ifstream in(log_file_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The server writes a connection's line after its half-close, so a client can see the end of stream first: the
  // lines once there are `count` of them (or what is there after 20 s).
  std::vector<std::string> log_of(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto lines = log();
    while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      lines = log();
    }
    return lines;
  }

 private:
  velmora::testing::TempDir dir_{"tcp-proxy-echo"};
  std::filesystem::path port_file_;
  std::filesystem::path log_file_;
  velmora::testing::BackgroundProcess process_;
  std::uint16_t port_ = 0;
};

Bytes pattern(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  std::mt19937 random(seed);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

// SHA-256 by Debian's python3, of bytes the test hands it in a file.
std::string sha256_hex(const Bytes& bytes) {
  velmora::testing::TempDir dir("tcp-proxy-sha");
  const auto path = dir / "bytes";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  const auto result = velmora::testing::run_python(
      "import hashlib, sys; print(hashlib.sha256(open(sys.argv[1], 'rb').read()).hexdigest())", {path.string()});
  if (result.exit_code != 0) throw velmora::testing::TestSetupError("python3 sha256: " + result.err);
  return result.out.substr(0, result.out.find('\n'));
}

bool is_pure_syn(const Bytes& ip) {
  if (ip.size() < 40 || ip[9] != 6) return false;
  const std::size_t ihl = (ip[0] & 0x0Fu) * 4u;
  return ip.size() >= ihl + 20 && (ip[ihl + 13] & 0x12) == 0x02;
}

// A SYN without options or checksums (the proxy's rewrite writes those), as a peer's packet.
std::vector<std::uint8_t> bare_syn(const Ipv4Addr& from, const Ipv4Addr& to, std::uint16_t from_port,
                                   std::uint16_t to_port) {
  std::vector<std::uint8_t> syn(40, 0);
  syn[0] = 0x45;
  syn[3] = 40;
  syn[8] = 64;
  syn[9] = 6;
  std::copy(from.octets.begin(), from.octets.end(), syn.begin() + 12);
  std::copy(to.octets.begin(), to.octets.end(), syn.begin() + 16);
  syn[20] = static_cast<std::uint8_t>(from_port >> 8);
  syn[21] = static_cast<std::uint8_t>(from_port & 0xff);
  syn[22] = static_cast<std::uint8_t>(to_port >> 8);
  syn[23] = static_cast<std::uint8_t>(to_port & 0xff);
  syn[32] = 5 << 4;
  syn[33] = 0x02;
  return syn;
}

// The mesh header a peer's packet arrives with (only its type byte matters here).
std::array<std::uint8_t, kPeerHeaderSize> peer_header() {
  std::array<std::uint8_t, kPeerHeaderSize> header{};
  header[8] = 1;
  return header;
}

// The peer's side: its own stack, whose packets reach the proxy as a peer's would, and the proxy's replies after
// the NIC-side rewrite.
struct Rig {
  asio::io_context io;
  std::shared_ptr<StackNet> peer;
  std::shared_ptr<StackTcpProxy> proxy;
  std::uint64_t not_taken = 0;
  std::uint64_t not_from_nic_side_source = 0;  // packets of the proxy's stack from another source
  velmora::async::TaskHandle<void> to_proxy;
  velmora::async::TaskHandle<void> to_peer;
  // Called after each of the peer's SYNs reached the proxy.
  std::function<void()> after_syn;

  explicit Rig(StackTcpProxyConfig config, velmora::async::Clock& clock = velmora::async::real_clock()) {
    StackConfig peer_config;
    peer_config.address = asio::ip::make_address_v4("10.144.0.2");
    auto made = StackNet::create(peer_config);
    if (!made) throw velmora::testing::TestSetupError("peer stack: " + made.error().message);
    peer = std::move(made).value();
    config.linger = std::chrono::milliseconds(300);
    if (!config.is_local_virtual_ip) config.is_local_virtual_ip = [](Ipv4Addr) { return false; };
    auto contains = [](Ipv4Addr dst) -> std::optional<Ipv4Addr> {
      if (dst == kMappedHost) return Ipv4Addr{{127, 0, 0, 1}};
      return std::nullopt;
    };
    auto started = velmora::testing::run_coro(io, StackTcpProxy::start(io.get_executor(), std::move(config),
                                                                        [] { return false; }, contains, clock),
                                              {.after_done = velmora::testing::AfterDone::Stop});
    if (!started) throw velmora::testing::TestSetupError("proxy: " + started.error().message);
    proxy = std::move(started).value();
    to_proxy = velmora::async::spawn(io, pump_to_proxy(), "peer to proxy");
    to_peer = velmora::async::spawn(io, pump_to_peer(), "proxy to peer");
  }

  asio::awaitable<void> pump_to_proxy() {
    auto packets = peer->take_packets();
    for (;;) {
      auto packet = co_await packets.recv();
      if (!packet) co_return;
      std::array<std::uint8_t, kPeerHeaderSize> header{};
      header[8] = 1;
      const bool syn = is_pure_syn(packet.value());
      if (!proxy->offer_from_peer(header, packet.value())) ++not_taken;
      if (syn && after_syn) after_syn();
    }
  }

  asio::awaitable<void> pump_to_peer() {
    auto packets = proxy->take_packets();
    for (;;) {
      auto packet = co_await packets.recv();
      if (!packet) co_return;
      std::array<std::uint8_t, kPeerHeaderSize> header{};
      const auto& ip = packet.value();
      const auto source = StackTcpProxy::nic_side_source().octets;
      if (ip.size() < 20 || !std::equal(source.begin(), source.end(), ip.begin() + 12)) ++not_from_nic_side_source;
      if (proxy->offer_to_peer(header, packet.value(), 1)) peer->push_packet(packet.value());
    }
  }

  template <class T>
  T run(asio::awaitable<T> body) {
    return velmora::testing::run_coro(io, std::move(body), {.after_done = velmora::testing::AfterDone::Stop});
  }
};

asio::awaitable<Bytes> read_to_end(StackTcpStream& stream) {
  Bytes all;
  std::array<std::uint8_t, 9000> buffer{};
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n) throw std::runtime_error("read: " + n.error().message);
    if (n.value() == 0) co_return all;
    all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n.value()));
  }
}

// Waits (bounded) until `done` holds, looking every 10 ms.
asio::awaitable<bool> eventually(std::function<bool()> done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  velmora::async::Clock& clock = velmora::async::real_clock();
  const auto deadline = clock.now() + limit;
  while (!done()) {
    if (clock.now() > deadline) co_return false;
    co_await clock.sleep_for(std::chrono::milliseconds(10));
  }
  co_return true;
}

TEST(StackTcpProxyTest, ConnectionsCarryBytesBothWaysToTheRealDestination) {
  EchoServer echo;
  Rig rig(StackTcpProxyConfig{});
  const std::vector<Bytes> uploads = {pattern(4 << 20, 1), pattern(8191, 2), pattern(0, 3)};
  rig.run([&]() -> asio::awaitable<void> {
    for (const auto& upload : uploads) {
      SCOPED_TRACE(upload.size());
      auto stream = co_await rig.peer->tcp_connect(asio::ip::address_v4(kMappedHost.to_u32()), echo.port());
      EXPECT_TRUE(stream) << (stream ? "" : stream.error().message);
      if (!stream) co_return;
      // The peer's connection goes to the address it named: the replies come back from it.
      EXPECT_EQ(stream.value().peer().address.to_string(), "10.1.2.3");
      // Sent whole, then the half-close: the echo's end of stream follows the server's own.
      auto writer = [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await stream.value().write_all(upload));
        EXPECT_TRUE(co_await stream.value().shutdown());
      };
      auto write_task = velmora::async::spawn(co_await asio::this_coro::executor, writer(), "writer");
      auto echoed = co_await read_to_end(stream.value());
      auto written = co_await write_task.join();
      EXPECT_TRUE(written);
      EXPECT_TRUE(echoed == upload) << echoed.size();
    }
    // The entries: Closed while they linger, then gone from both tables.
    EXPECT_TRUE(co_await eventually([&] { return rig.proxy->counters().relays_done == uploads.size(); }));
    EXPECT_TRUE(co_await eventually([&] { return rig.proxy->tables().conn_count() == 0; }));
    EXPECT_EQ(rig.proxy->tables().syn_count(), 0u);
  }());
  const auto log = echo.log_of(uploads.size());
  ASSERT_EQ(log.size(), uploads.size());
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    EXPECT_EQ(log[i], "127.0.0.1 " + std::to_string(uploads[i].size()) + " " + sha256_hex(uploads[i]));
  }
  EXPECT_EQ(rig.proxy->counters().accepted, uploads.size());
  EXPECT_EQ(rig.proxy->counters().connect_failed, 0u);
  EXPECT_EQ(rig.not_taken, 0u) << "every packet of the peer's connections was for the proxied address";
  // The peer manager passes packets from any other source by the proxy's outbound filter.
  EXPECT_EQ(rig.not_from_nic_side_source, 0u) << "every packet of the proxy's stack comes from its named source";
}

// A peer's first bytes that ride with its handshake's last ACK are with the proxy when it accepts: they reach the
// destination first, and whatever follows (or the end of stream right behind them) keeps its order.
TEST(StackTcpProxyTest, BytesSentWithThePeersHandshakeReachTheDestinationFirst) {
  EchoServer echo;
  Rig rig(StackTcpProxyConfig{});
  struct Case {
    Bytes first, rest;
  };
  const std::vector<Case> cases = {{pattern(64, 11), {}}, {pattern(500, 12), pattern(70000, 13)}};
  rig.run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.rest.size());
      auto opened = co_await rig.peer->tcp_open(asio::ip::address_v4(kMappedHost.to_u32()), echo.port());
      EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
      if (!opened) co_return;
      auto& stream = opened.value();
      EXPECT_TRUE(co_await stream.write_all(c.first));
      auto ready = co_await stream.established();
      EXPECT_TRUE(ready) << (ready ? "" : ready.error().message);
      auto writer = [&]() -> asio::awaitable<void> {
        if (!c.rest.empty()) {
          EXPECT_TRUE(co_await stream.write_all(c.rest));
        }
        EXPECT_TRUE(co_await stream.shutdown());
      };
      auto write_task = velmora::async::spawn(co_await asio::this_coro::executor, writer(), "writer");
      auto echoed = co_await read_to_end(stream);
      EXPECT_TRUE(co_await write_task.join());
      Bytes sent = c.first;
      sent.insert(sent.end(), c.rest.begin(), c.rest.end());
      EXPECT_TRUE(echoed == sent) << echoed.size();
    }
  }());
  const auto log = echo.log_of(cases.size());
  ASSERT_EQ(log.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Bytes sent = cases[i].first;
    sent.insert(sent.end(), cases[i].rest.begin(), cases[i].rest.end());
    EXPECT_EQ(log[i], "127.0.0.1 " + std::to_string(sent.size()) + " " + sha256_hex(sent));
  }
  EXPECT_EQ(rig.proxy->counters().connect_failed, 0u);
}

// The flags and the node's address are read for each packet: a node that loses its device while running proxies
// its own address from then on, to its loopback; every connect attempt is told with where it went and what the
// peer named. The proxy's id tells two proxies apart.
TEST(StackTcpProxyTest, LiveSettingsProxyTheOwnAddressAndConnectAttemptsAreTold) {
  EchoServer echo;
  const Ipv4Addr own{{10, 144, 0, 9}};
  auto no_tun = std::make_shared<std::atomic<bool>>(false);
  auto attempts = std::make_shared<std::vector<std::string>>();
  StackTcpProxyConfig config;
  config.current_settings = [no_tun, own](TcpNatSettings& settings) {
    settings.no_tun = no_tun->load();
    settings.virtual_ipv4 = own;
  };
  config.is_local_virtual_ip = [own](Ipv4Addr addr) { return addr == own; };
  config.on_connect_attempt = [attempts](const Ipv4Endpoint& to, const Ipv4Endpoint& mapped) {
    attempts->push_back(to_string(to) + " for " + to_string(mapped));
  };
  Rig rig(std::move(config));
  rig.run([&]() -> asio::awaitable<void> {
    const auto to_own = asio::ip::address_v4(own.to_u32());
    // With the device the node's own address is not the proxy's: a SYN for it passes on untaken.
    auto syn = bare_syn(Ipv4Addr{{10, 144, 0, 2}}, own, 40000, echo.port());
    auto header = peer_header();
    EXPECT_FALSE(rig.proxy->offer_from_peer(header, syn));
    EXPECT_EQ(rig.proxy->tables().syn_count(), 0u);

    no_tun->store(true);
    auto stream = co_await rig.peer->tcp_connect(to_own, echo.port());
    EXPECT_TRUE(stream) << (stream ? "" : stream.error().message);
    if (!stream) co_return;
    const Bytes upload = pattern(100'000, 7);
    EXPECT_TRUE(co_await stream.value().write_all(upload));
    EXPECT_TRUE(co_await stream.value().shutdown());
    auto echoed = co_await read_to_end(stream.value());
    EXPECT_TRUE(echoed == upload) << echoed.size();
  }());
  const std::string port = std::to_string(echo.port());
  EXPECT_EQ(*attempts, std::vector<std::string>{"127.0.0.1:" + port + " for 10.144.0.9:" + port});
  const auto log = echo.log_of(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].substr(0, 17), "127.0.0.1 100000 ");

  Rig other(StackTcpProxyConfig{});
  const std::string id = rig.proxy->id();
  EXPECT_EQ(id.rfind("0x", 0), 0u) << id;
  EXPECT_GT(id.size(), 2u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos) << id;
  EXPECT_NE(id, other.proxy->id());
}

// A peer's SYN starts the destination's connection at once, before the peer's handshake ends: the two handshakes
// overlap. Only a bounded number of half-open flows get one (a SYN flood opens no more), and a flow that never
// completes closes its destination connection when its entry expires.
TEST(StackTcpProxyTest, ASynConnectsToTheDestinationAtOnceBoundedWhileManyAreHalfOpen) {
  Rig rig(StackTcpProxyConfig{});
  asio::ip::tcp::acceptor acceptor(rig.io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  acceptor.listen(512);
  acceptor.non_blocking(true);
  const std::uint16_t port = acceptor.local_endpoint().port();
  auto syn_from = [&](std::uint16_t source_port) {
    auto syn = bare_syn(Ipv4Addr{{10, 144, 0, 77}}, kMappedHost, source_port, port);
    auto header = peer_header();
    return rig.proxy->offer_from_peer(header, syn);
  };
  std::vector<asio::ip::tcp::socket> accepted;
  auto accept_waiting = [&] {
    for (;;) {
      boost::system::error_code error;
      asio::ip::tcp::socket socket(rig.io);
      acceptor.accept(socket, error);
      if (error) return accepted.size();
      accepted.push_back(std::move(socket));
    }
  };
  rig.run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(syn_from(30000));
    EXPECT_TRUE(co_await eventually([&] { return accept_waiting() == 1; })) << "connected before any accept";
    EXPECT_EQ(rig.proxy->counters().connect_attempts, 1u);
    EXPECT_EQ(rig.proxy->counters().accepted, 0u);
    for (std::uint16_t p = 30001; p < 30200; ++p) EXPECT_TRUE(syn_from(p));
    EXPECT_EQ(rig.proxy->tables().syn_count(), 200u);
    EXPECT_TRUE(co_await eventually([&] { return accept_waiting() >= 64; }));
    EXPECT_EQ(accept_waiting(), 64u);
    EXPECT_EQ(rig.proxy->counters().connect_attempts, 64u) << "started while at most 64 flows were half-open";
    // Expired, the entries close what they started: the destination sees each end with no byte sent.
    EXPECT_EQ(rig.proxy->sweep(std::chrono::steady_clock::now() + std::chrono::seconds(60)), 200u);
    accepted.front().non_blocking(true);
    std::array<std::uint8_t, 16> buffer{};
    boost::system::error_code read_error;
    EXPECT_TRUE(co_await eventually([&] {
      accepted.front().read_some(asio::buffer(buffer), read_error);
      return read_error == asio::error::eof;
    })) << read_error.message();
  }());
}

TEST(StackTcpProxyTest, ConcurrentConnectionsKeepTheirOwnBytes) {
  EchoServer echo;
  Rig rig(StackTcpProxyConfig{});
  std::vector<Bytes> uploads;
  for (std::uint32_t i = 0; i < 6; ++i) uploads.push_back(pattern((256 << 10) + 1000 * i, 10 + i));
  std::vector<Bytes> echoed(uploads.size());
  rig.run([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto one = [&](std::size_t i) -> asio::awaitable<void> {
      auto stream = co_await rig.peer->tcp_connect(asio::ip::address_v4(kMappedHost.to_u32()), echo.port());
      if (!stream) throw std::runtime_error("connect: " + stream.error().message);
      auto writer = [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await stream.value().write_all(uploads[i]));
        EXPECT_TRUE(co_await stream.value().shutdown());
      };
      auto write_task = velmora::async::spawn(executor, writer(), "writer");
      echoed[i] = co_await read_to_end(stream.value());
      auto written = co_await write_task.join();
      EXPECT_TRUE(written);
    };
    std::vector<velmora::async::TaskHandle<void>> tasks;
    for (std::size_t i = 0; i < uploads.size(); ++i) tasks.push_back(velmora::async::spawn(executor, one(i), "one"));
    for (auto& task : tasks) {
      auto done = co_await task.join();
      EXPECT_TRUE(done);
    }
  }());
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    EXPECT_TRUE(echoed[i] == uploads[i]) << i << ": " << echoed[i].size();
  }
  EXPECT_EQ(rig.proxy->counters().accepted, uploads.size());
}

TEST(StackTcpProxyTest, APeersResetEndsTheRelayBothWays) {
  // The echo server keeps its side open (it saw no end of stream): only the reset can end the relay.
  EchoServer echo;
  Rig rig(StackTcpProxyConfig{});
  const Bytes hello = pattern(1000, 7);
  rig.run([&]() -> asio::awaitable<void> {
    {
      auto stream = co_await rig.peer->tcp_connect(asio::ip::address_v4(kMappedHost.to_u32()), echo.port());
      EXPECT_TRUE(stream) << (stream ? "" : stream.error().message);
      if (!stream) co_return;
      EXPECT_TRUE(co_await stream.value().write_all(hello));
      Bytes got;
      std::array<std::uint8_t, 2000> buffer{};
      while (got.size() < hello.size()) {
        auto n = co_await stream.value().read_some(buffer);
        if (!n || n.value() == 0) break;
        got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n.value()));
      }
      EXPECT_TRUE(got == hello) << got.size();
    }  // dropped with our side still open: a reset
    EXPECT_TRUE(co_await eventually([&] { return rig.proxy->counters().relays_done == 1; }));
    EXPECT_TRUE(co_await eventually([&] { return rig.proxy->tables().conn_count() == 0; }));
  }());
}

// A destination on loopback that sends `text` and closes first, once per connection.
asio::awaitable<void> say_and_close(asio::ip::tcp::acceptor& acceptor, std::string text) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(text), asio::use_awaitable);
  socket.shutdown(asio::ip::tcp::socket::shutdown_send);
  std::array<char, 16> rest{};
  boost::system::error_code ended;
  (void)co_await socket.async_read_some(asio::buffer(rest), asio::redirect_error(asio::use_awaitable, ended));
}

// The destination closes first, so the proxy's end of the connection waits in TIME_WAIT; the peer's next
// connection from the same port, to another destination, is served at once and answered from that destination.
TEST(StackTcpProxyTest, APeerReusingItsPortReachesItsNewDestination) {
  Rig rig(StackTcpProxyConfig{});
  asio::ip::tcp::acceptor first(rig.io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  asio::ip::tcp::acceptor second(rig.io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  constexpr std::uint16_t kPort = 42000;
  rig.run([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    const struct {
      asio::ip::tcp::acceptor* acceptor;
      const char* text;
    } rounds[] = {{&first, "first"}, {&second, "second"}};
    for (const auto& round : rounds) {
      SCOPED_TRACE(round.text);
      auto server = velmora::async::spawn(executor, say_and_close(*round.acceptor, round.text), "destination");
      auto connecting = rig.peer->tcp_connect(asio::ip::address_v4(kMappedHost.to_u32()),
                                              round.acceptor->local_endpoint().port(), kPort);
      auto stream = co_await velmora::async::timeout(velmora::async::real_clock(), std::chrono::seconds(20),
                                                     std::move(connecting));
      EXPECT_TRUE(stream && stream.value())
          << (!stream ? "timed out" : stream.value() ? "" : stream.value().error().message.c_str());
      if (!stream || !stream.value()) co_return;
      auto got = co_await read_to_end(stream.value().value());
      EXPECT_EQ(std::string(got.begin(), got.end()), round.text);
      EXPECT_TRUE(co_await stream.value().value().shutdown());
      auto served = co_await server.join();
      EXPECT_TRUE(served);
    }
    EXPECT_EQ(rig.proxy->stack().counters().time_wait_reused.load(), 1u);
  }());
  EXPECT_EQ(rig.proxy->counters().accepted, 2u);
}

// SYNs from 20,000 sources that never answer: the half-open entries and the stack's handshakes stay at their
// bound, the oldest pushed out first, and a real peer's connection made after them carries its bytes.
TEST(StackTcpProxyTest, ASynFloodKeepsItsBoundsAndAGoodFlowStillWorks) {
  EchoServer echo;
  StackTcpProxyConfig config;
  config.max_syn_entries = 1024;
  Rig rig(std::move(config));
  constexpr std::uint32_t kFlood = 20'000;
  const std::uint32_t first_source = Ipv4Addr{{10, 200, 0, 0}}.to_u32();
  rig.run([&]() -> asio::awaitable<void> {
    for (std::uint32_t i = 0; i < kFlood; ++i) {
      Bytes syn(40, 0);
      syn[0] = 0x45;
      syn[3] = 40;
      syn[8] = 64;
      syn[9] = 6;
      const std::uint32_t source = first_source + i;
      for (int b = 0; b < 4; ++b) {
        syn[12 + b] = static_cast<std::uint8_t>(source >> (24 - 8 * b));
        syn[16 + b] = kMappedHost.octets[static_cast<std::size_t>(b)];
        syn[24 + b] = static_cast<std::uint8_t>(i >> (8 * b));
      }
      syn[20] = 0x30;  // source port 12345
      syn[21] = 0x39;
      syn[22] = static_cast<std::uint8_t>(echo.port() >> 8);
      syn[23] = static_cast<std::uint8_t>(echo.port());
      syn[32] = 0x50;
      syn[33] = 0x02;
      syn[34] = 0xFF;
      std::array<std::uint8_t, kPeerHeaderSize> header{};
      header[8] = 1;
      EXPECT_TRUE(rig.proxy->offer_from_peer(header, syn));  // checksums are the rewrite's
      // The stack's input queue holds 1000 packets: let it drain now and then, as a peer's link would.
      if (i % 500 == 499) co_await velmora::async::real_clock().sleep_for(std::chrono::milliseconds(1));
    }
    // Each SYN that reached the stack past its first 1024 handshakes pushes out the oldest (a full input queue
    // drops some before they get there).
    const auto& stack = rig.proxy->stack().counters();
    const std::uint64_t reached = stack.input_accepted.load();
    EXPECT_GT(reached, 1024u);
    EXPECT_TRUE(co_await eventually([&] { return stack.half_open_dropped.load() == reached - 1024u; }))
        << stack.half_open_dropped.load() << " of " << reached;
    EXPECT_EQ(rig.proxy->tables().syn_count(), 1024u);
    EXPECT_EQ(rig.proxy->tables().syn_evicted(), kFlood - 1024u);
    const Bytes hello = pattern(70'000, 21);
    auto stream = co_await rig.peer->tcp_connect(asio::ip::address_v4(kMappedHost.to_u32()), echo.port());
    EXPECT_TRUE(stream) << (stream ? "" : stream.error().message);
    if (!stream) co_return;
    auto writer = [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await stream.value().write_all(hello));
      EXPECT_TRUE(co_await stream.value().shutdown());
    };
    auto write_task = velmora::async::spawn(co_await asio::this_coro::executor, writer(), "writer");
    auto echoed = co_await read_to_end(stream.value());
    auto written = co_await write_task.join();
    EXPECT_TRUE(written);
    EXPECT_TRUE(echoed == hello) << echoed.size();
    // The peer's SYN found the stack full of the flood's handshakes.
    EXPECT_EQ(stack.half_open_dropped.load(), reached - 1024u + 1u);
  }());
  EXPECT_EQ(rig.proxy->counters().accepted, 1u);
}

TEST(StackTcpProxyTest, AFailedDestinationClosesThePeersConnection) {
  EchoServer echo;
  // A loopback port nobody listens on: bound by the kernel, then closed.
  std::uint16_t closed_port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    closed_port = acceptor.local_endpoint().port();
  }
  struct Case {
    const char* name;
    std::uint16_t port;
    bool deny;
    bool late;  // the handshake ends past the accept credit of its SYN
    std::uint64_t denied;
    std::uint64_t attempts;
    std::uint64_t failed;
  };
  const std::vector<Case> cases = {{"refused by the destination", closed_port, false, false, 0, 1, 1},
                                   {"one of the node's own listeners", echo.port(), true, false, 1, 0, 0},
                                   {"accepted past its accept credit", echo.port(), false, true, 0, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StackTcpProxyConfig config;
    const std::uint16_t denied_port = c.deny ? c.port : 0;
    config.should_deny = [denied_port](const Ipv4Endpoint& dst) { return dst.port == denied_port; };
    // The proxy's time stands still but for a jump after the SYN, and one to end the closed entry's linger.
    velmora::async::ManualClock manual;
    velmora::async::Clock& clock = c.late ? static_cast<velmora::async::Clock&>(manual) : velmora::async::real_clock();
    Rig rig(std::move(config), clock);
    if (c.late) rig.after_syn = [&manual] { manual.advance(TcpNatTables::kAcceptCredit + std::chrono::seconds(1)); };
    rig.run([&]() -> asio::awaitable<void> {
      auto stream = co_await rig.peer->tcp_connect(asio::ip::address_v4(kMappedHost.to_u32()), c.port);
      EXPECT_TRUE(stream) << (stream ? "" : stream.error().message);
      if (!stream) co_return;
      std::array<std::uint8_t, 64> buffer{};
      auto read = co_await stream.value().read_some(buffer);
      EXPECT_FALSE(read) << "no data, no orderly end: the connection is reset";
      if (!read) {
        EXPECT_EQ(read.error().code, StackErrc::reset) << read.error().message;
      }
      // Listed as Closed while the reset may still need rewriting, then gone.
      EXPECT_EQ(rig.proxy->tables().syn_count(), 0u);
      if (c.late) manual.advance(std::chrono::seconds(1));
      EXPECT_TRUE(co_await eventually([&] { return rig.proxy->tables().conn_count() == 0; }));
    }());
    EXPECT_EQ(rig.proxy->counters().denied, c.denied);
    EXPECT_EQ(rig.proxy->counters().connect_attempts, c.attempts);
    EXPECT_EQ(rig.proxy->counters().connect_failed, c.failed);
    EXPECT_EQ(rig.proxy->counters().relays_done, 0u);
    EXPECT_EQ(rig.proxy->counters().credit_expired, c.late ? 1u : 0u);
  }
  // The connection started at the late one's SYN carried nothing and was closed with the peer's; a denied
  // destination was never connected to.
  const auto lines = echo.log_of(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(0, lines[0].find(' ', lines[0].find(' ') + 1)), "127.0.0.1 0");
}

}  // namespace
}  // namespace tarnwick::gateway
