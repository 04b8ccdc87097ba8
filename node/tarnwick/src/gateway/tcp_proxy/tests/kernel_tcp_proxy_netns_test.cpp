// The TCP proxy over the kernel's TCP, in a namespace of the test's own: a TUN device there carries the node's
// virtual address (10.82.0.5/24), as the node's device does. A peer's connection, made by a user-space stack at
// 10.82.0.9, is readdressed by the proxy, written into the device and accepted by the kernel listener; the proxy
// connects to the real destination (an echo on another address of the namespace) and the kernel's replies, read from the device,
// are rewritten to come from the address the peer dialled.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/gateway/kernel_tcp_proxy.hpp"
#include "tarnwick/gateway/stack_net.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/task.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/tun.hpp"

namespace tarnwick::gateway {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using velmora::net::Ipv4Addr;
using Packet = std::vector<std::uint8_t>;

constexpr Ipv4Addr kNodeAddress{{10, 82, 0, 5}};
constexpr Ipv4Addr kProxied{{10, 83, 0, 7}};
constexpr std::uint16_t kEchoPort = 7070;
constexpr std::uint32_t kOwnPeerId = 0x01020304;

TEST(KernelTcpProxyLookup, TheNetworkAddressStandsForTheNodesOwnAddress) {
  const Ipv4Addr node{{10, 0, 0, 5}};
  struct Case {
    const char* name;
    Ipv4Endpoint source;
    std::optional<Ipv4Addr> virtual_ipv4;
    std::uint8_t prefix;
    Ipv4Endpoint expected;
  };
  const Case cases[] = {
      {"network address of a /24", {Ipv4Addr{{10, 0, 0, 0}}, 40000}, node, 24, {node, 40000}},
      {"a peer keeps its address", {Ipv4Addr{{10, 0, 0, 9}}, 40000}, node, 24, {Ipv4Addr{{10, 0, 0, 9}}, 40000}},
      {"/32: the address maps to itself", {node, 40000}, node, 32, {node, 40000}},
      {"/32: the /24 network is no one's", {Ipv4Addr{{10, 0, 0, 0}}, 1}, node, 32, {Ipv4Addr{{10, 0, 0, 0}}, 1}},
      {"no virtual address", {Ipv4Addr{{10, 0, 0, 0}}, 40000}, std::nullopt, 24, {Ipv4Addr{{10, 0, 0, 0}}, 40000}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kernel_lookup_address(c.source, c.virtual_ipv4, c.prefix), c.expected) << c.name;
  }
}

// Echoes one kernel connection to its end, then half-closes.
asio::awaitable<void> echo_one(tcp::acceptor& acceptor) {
  tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
  std::array<std::uint8_t, 65536> buffer{};
  for (;;) {
    boost::system::error_code error;
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
    co_await asio::async_write(socket, asio::buffer(buffer.data(), n), asio::use_awaitable);
  }
  socket.shutdown(tcp::socket::shutdown_send);
}

class KernelProxyBridge {
 public:
  explicit KernelProxyBridge(velmora::testing::NetNs& ns)
      : tun_(ns.in([] { return velmora::testing::TunDevice::open("vkp0"); })) {
    ns.in([&] { tun_.configure(velmora::net::to_string(kNodeAddress) + "/24", 1280); });
    ns.command({"ip", "link", "set", "lo", "up"});
    ns.command({"ip", "addr", "add", velmora::net::to_string(kProxied) + "/32", "dev", "lo"});
  }
  ~KernelProxyBridge() { tun_.close(); }
  velmora::testing::TunDevice& tun() { return tun_; }

 private:
  velmora::testing::TunDevice tun_;
};

// Runs in the namespace: the proxy, its device's reader and writer, the peer's stack and the echo.
struct World {
  World(asio::io_context& context, velmora::testing::TunDevice& device, Ipv4Addr address)
      : io(context), tun(device), peer_address(address) {}
  ~World() {
    stopping = true;
    if (reader.joinable()) reader.join();
  }
  asio::awaitable<void> start() {
    StackConfig stack_config;
    stack_config.address = asio::ip::address_v4(peer_address.to_u32());
    auto made = StackNet::create(stack_config);
    if (!made) throw std::runtime_error(made.error().message);
    peer = std::move(made).value();
    KernelTcpProxyConfig config;
    config.nat.virtual_ipv4 = kNodeAddress;
    config.nat.virtual_prefix = 24;
    config.linger = std::chrono::milliseconds(200);
    config.deliver = [this](std::span<const std::uint8_t> ip) {
      delivered.fetch_add(1);
      tun.write_packet(ip);
      return true;
    };
    auto started = co_await KernelTcpProxy::start(
        io.get_executor(), config, [] { return false; },
        [](Ipv4Addr dst) -> std::optional<Ipv4Addr> {
          if (dst == kProxied) return dst;
          return std::nullopt;
        });
    if (!started) throw std::runtime_error(started.error().message);
    proxy = std::move(started).value();
    to_proxy = velmora::async::spawn(io, peer_to_proxy(peer->take_packets()), "peer to proxy");
    reader = std::thread([this] {
      while (!stopping) {
        auto packet = tun.read_packet(std::chrono::milliseconds(50));
        if (!packet) continue;
        asio::post(io, [this, p = std::move(*packet)]() mutable { device_to_peer(std::move(p)); });
      }
    });
  }
  asio::awaitable<void> peer_to_proxy(velmora::async::Receiver<Packet> packets) {
    for (;;) {
      auto packet = co_await packets.recv();
      if (!packet) co_return;
      std::array<std::uint8_t, kPeerHeaderSize> header{};
      header[8] = 1;  // plain data
      if (!proxy->offer_from_peer(header, packet.value())) passed.fetch_add(1);
    }
  }
  void device_to_peer(Packet packet) {
    std::array<std::uint8_t, kPeerHeaderSize> header{};
    if (proxy->offer_to_peer(header, packet, kOwnPeerId)) {
      rewritten.fetch_add(1);
      const std::uint32_t to_peer = std::uint32_t{header[4]} | (std::uint32_t{header[5]} << 8) |
                                    (std::uint32_t{header[6]} << 16) | (std::uint32_t{header[7]} << 24);
      if (to_peer == kOwnPeerId) looped_back.fetch_add(1);
      peer->push_packet(packet);
    }
  }

  asio::io_context& io;
  velmora::testing::TunDevice& tun;
  std::shared_ptr<StackNet> peer;
  std::shared_ptr<KernelTcpProxy> proxy;
  velmora::async::TaskHandle<void> to_proxy;
  std::thread reader;
  std::atomic<bool> stopping{false};
  Ipv4Addr peer_address;
  std::atomic<std::uint64_t> delivered{0}, rewritten{0}, passed{0}, looped_back{0};
};

template <class T>
T run_test(asio::io_context& io, asio::awaitable<T> body) {
  return velmora::testing::run_coro(io, std::move(body), {.limit = std::chrono::seconds(120),
                                                          .after_done = velmora::testing::AfterDone::Stop});
}

// 4 MiB from the peer to the proxied address, half-closed, echoed back in full through the kernel listener and the
// kernel connection to the destination; the entry is listed meanwhile and leaves after its linger. A connection to
// the listener from a source with no half-open entry is closed without data. Both for a peer's address and for the
// node's own: its connection reaches the kernel from the network address, is found under the node's address, and
// its replies are addressed to the node's own peer id.
TEST(KernelTcpProxyNetns, AConnectionGoesThroughTheKernelListener) {
  for (const bool own : {false, true}) {
  SCOPED_TRACE(own ? "the node's own connection" : "a peer's connection");
  const Ipv4Addr client = own ? kNodeAddress : Ipv4Addr{{10, 82, 0, 9}};
  velmora::testing::NetLab lab;
  auto& ns = lab.add_namespace("kpx");
  KernelProxyBridge bridge(ns);
  ns.in([&] {
    asio::io_context io;
    World world(io, bridge.tun(), client);
    run_test(io, [&]() -> asio::awaitable<void> {
      co_await world.start();
      tcp::acceptor echo(io, tcp::endpoint(asio::ip::address_v4(kProxied.to_u32()), kEchoPort));
      auto echoing = velmora::async::spawn(io, echo_one(echo), "echo");
      auto connected = co_await world.peer->tcp_connect(asio::ip::address_v4(kProxied.to_u32()), kEchoPort);
      EXPECT_TRUE(connected) << (connected ? "" : connected.error().message);
      if (!connected) co_return;
      auto& stream = connected.value();
      std::vector<std::uint8_t> sent(4 << 20);
      std::mt19937 random(7);
      for (auto& b : sent) b = static_cast<std::uint8_t>(random());
      const auto listed = world.proxy->tables().list();
      EXPECT_EQ(listed.size(), 1u);
      if (!listed.empty()) {
        EXPECT_EQ(listed[0]->real_dst, (Ipv4Endpoint{kProxied, kEchoPort}));
        EXPECT_EQ(listed[0]->src.addr, client);
      }
      auto reader = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> got;
        std::vector<std::uint8_t> buffer(65536);
        for (;;) {
          auto n = co_await stream.read_some(buffer);
          if (!n || n.value() == 0) co_return got;
          got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n.value()));
        }
      };
      auto reading = velmora::async::spawn(io, reader(), "peer reader");
      auto written = co_await stream.write_all(sent);
      EXPECT_TRUE(written);
      auto closed = co_await stream.shutdown();
      EXPECT_TRUE(closed);
      auto got = co_await reading.join();
      EXPECT_TRUE(got.has_value());
      if (got) {
        EXPECT_TRUE(got.value() == sent) << "echoed " << got.value().size() << " of " << sent.size();
      }
      (void)co_await echoing.join();

      // No half-open entry for the kernel's own 127.0.0.1: the listener closes it without a byte.
      tcp::socket stray(io);
      co_await stray.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), world.proxy->local_port()),
                                   asio::use_awaitable);
      std::array<std::uint8_t, 16> byte{};
      boost::system::error_code error;
      const std::size_t n =
          co_await stray.async_read_some(asio::buffer(byte), asio::redirect_error(asio::use_awaitable, error));
      EXPECT_EQ(n, 0u);
      EXPECT_TRUE(error == asio::error::eof || error == asio::error::connection_reset) << error.message();
      EXPECT_EQ(world.proxy->counters().unknown_source.load(), 1u);
      EXPECT_EQ(world.proxy->counters().accepted.load(), 1u);

      // The relay's end and the 200 ms linger come in their own time: looked at every 20 ms, up to 30 s.
      for (int i = 0; i < 1500 && world.proxy->tables().conn_count() != 0; ++i) {
        co_await velmora::async::real_clock().sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_EQ(world.proxy->tables().conn_count(), 0u) << "the entry outlived its linger";
      EXPECT_GT(world.rewritten.load(), 0u);
      if (own) {
        EXPECT_EQ(world.looped_back.load(), world.rewritten.load()) << "a reply to the node itself went elsewhere";
      } else {
        EXPECT_EQ(world.looped_back.load(), 0u);
      }
      world.to_proxy = {};
      world.proxy.reset();
      world.peer.reset();
    }());
  });
  }
}

}  // namespace
}  // namespace tarnwick::gateway
