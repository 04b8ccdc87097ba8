// Linux's TCP as the stack's peer: a TUN device in a namespace of the test's own carries the packets between the
// kernel and a stack; Debian's python3, socat and nstat stand on the kernel's side.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tarnwick/gateway/stack_net.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/task.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/testing/tun.hpp"

namespace tarnwick::gateway {
namespace {

namespace asio = boost::asio;
using Packet = std::vector<std::uint8_t>;
using velmora::testing::NetNs;

constexpr const char* kKernelAddress = "10.81.0.1";
constexpr const char* kStackAddress = "10.81.0.2";

// The kernel on one side of a TUN device, a stack on the other.
class LinuxPeer {
 public:
  LinuxPeer(asio::io_context& io, std::uint32_t window, std::size_t udp_bytes = StackConfig{}.udp_send_bytes)
      : ns_(lab_.add_namespace("stk")),
        tun_(ns_.in([] { return velmora::testing::TunDevice::open("vst0"); })) {
    ns_.in([&] { tun_.configure(std::string(kKernelAddress) + "/24", 1280); });
    StackConfig config;
    config.address = asio::ip::make_address_v4(kStackAddress);
    config.tcp = {window, window};
    config.udp_send_bytes = config.udp_receive_bytes = udp_bytes;
    auto made = StackNet::create(config);
    if (!made) throw std::runtime_error(made.error().message);
    stack_ = std::move(made).value();
    reader_ = std::thread([this] {
      while (!stopping_) {
        auto packet = tun_.read_packet(std::chrono::milliseconds(50));
        if (packet) stack_->push_packet(*packet);
      }
    });
    writer_ = velmora::async::spawn(io, write_out(stack_->take_packets()), "stack to kernel");
  }
  // The kernel-side reader first, then the stack's packets' task, the stack, and the device they used.
  ~LinuxPeer() {
    stopping_ = true;
    reader_.join();
    writer_ = {};
    stack_.reset();
    tun_.close();
  }

  NetNs& ns() { return ns_; }
  StackNet& stack() { return *stack_; }

  // Runs a python3 script in the namespace.
  velmora::testing::ProcessResult python(const std::string& script) {
    velmora::testing::ProcessOptions options;
    options.timeout = std::chrono::milliseconds(240'000);
    return ns_.run({"/usr/bin/python3", "-c", script}, options);
  }

 private:
  asio::awaitable<void> write_out(velmora::async::Receiver<Packet> packets) {
    for (;;) {
      auto packet = co_await packets.recv();
      if (!packet) co_return;
      tun_.write_packet(packet.value());
    }
  }

  velmora::testing::NetLab lab_;
  NetNs& ns_;
  velmora::testing::TunDevice tun_;
  std::shared_ptr<StackNet> stack_;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
  velmora::async::TaskHandle<void> writer_;
};

template <class T>
T run_test(asio::io_context& io, asio::awaitable<T> body) {
  return velmora::testing::run_coro(io, std::move(body), {.limit = std::chrono::seconds(240),
                                                          .after_done = velmora::testing::AfterDone::Stop});
}

// Echoes one connection: everything read is written back; the peer's end ends our side.
asio::awaitable<void> echo_one(StackTcpListener& listener) {
  auto accepted = co_await listener.accept();
  if (!accepted) throw std::runtime_error("accept: " + accepted.error().message);
  auto& stream = accepted.value();
  std::vector<std::uint8_t> buffer(32768);
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n) throw std::runtime_error("read: " + n.error().message);
    if (n.value() == 0) break;
    auto written = co_await stream.write_all(std::span(buffer).first(n.value()));
    if (!written) throw std::runtime_error("write: " + written.error().message);
  }
  auto ended = co_await stream.shutdown();
  if (!ended) throw std::runtime_error("shutdown: " + ended.error().message);
}

std::string nstat_value(NetNs& ns, const std::string& counter) {
  auto out = ns.command({"nstat", "-az", counter});
  for (std::size_t at = out.find(counter); at != std::string::npos;) {
    std::size_t value_start = out.find_first_not_of(' ', at + counter.size());
    return out.substr(value_start, out.find(' ', value_start) - value_start);
  }
  return "missing";
}

// A kernel client sends 256 MiB, half-closes, and reads the echo back to the end: both directions' SHA-256 agree,
// for small and large windows, the kernel took the window scale the stack's SYN-ACK offered (its TCP_INFO), and it
// counted no bad checksum.
TEST(StackLinuxPeerNetnsTest, AKernelClientGetsItsBytesBackThroughAHalfClose) {
  const std::pair<std::uint32_t, int> cases[] = {{16384u, 1}, {131070u, 1}, {1u << 20, 5}};
  for (const auto& [window, shift] : cases) {
    SCOPED_TRACE(window);
    asio::io_context io;
    LinuxPeer peer(io, window);
    std::optional<velmora::testing::ProcessResult> client;
    run_test(io, [&]() -> asio::awaitable<void> {
      auto listener = co_await peer.stack().tcp_bind(8080);
      EXPECT_TRUE(listener);
      std::thread oracle([&] {
        client = peer.python(R"PY(
import hashlib, socket, threading
size = 256 << 20
sent, got = hashlib.sha256(), hashlib.sha256()
s = socket.create_connection(("10.81.0.2", 8080), timeout=60)
# struct tcp_info: the seventh byte holds the peer's window shift (low four bits) and our own.
snd_wscale = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104)[6] & 0x0F
received = [0]
def reader():
    while True:
        data = s.recv(65536)
        if not data: break
        received[0] += len(data)
        got.update(data)
t = threading.Thread(target=reader); t.start()
for i in range(size // 65536):
    chunk = hashlib.sha256(i.to_bytes(4, "big")).digest() * 2048
    sent.update(chunk); s.sendall(chunk)
s.shutdown(socket.SHUT_WR)
t.join()
print(received[0], sent.hexdigest() == got.hexdigest(), snd_wscale)
)PY");
      });
      co_await echo_one(listener.value());
      // The oracle's thread is joined off the io thread's back: it ends right after the echo.
      co_await asio::post(io, asio::use_awaitable);
      oracle.join();
    }());
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(client->exit_code, 0) << client->err;
    EXPECT_EQ(client->out, std::to_string(256 << 20) + " True " + std::to_string(shift) + "\n") << client->err;
    EXPECT_EQ(nstat_value(peer.ns(), "TcpInCsumErrors"), "0");
    EXPECT_EQ(nstat_value(peer.ns(), "IpInHdrErrors"), "0");
  }
}

// The stack connects to socat's echo in the namespace, sends 8 MiB, half-closes and reads it all back; its window
// (1 MiB) needs a shift its SYN offers in place of the library's.
TEST(StackLinuxPeerNetnsTest, TheStackConnectsToAKernelServer) {
  asio::io_context io;
  LinuxPeer peer(io, 1u << 20);
  velmora::testing::BackgroundProcess server(
      peer.ns().wrap({"socat", "TCP-LISTEN:9000,bind=10.81.0.1,reuseaddr", "EXEC:/bin/cat"}));
  peer.ns().wait_listening(9000, NetNs::Transport::Tcp, "socat");
  std::vector<std::uint8_t> sent(8 << 20);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>((i * 7919) >> 3);
  run_test(io, [&]() -> asio::awaitable<void> {
    auto stream = co_await peer.stack().tcp_connect(asio::ip::make_address_v4(kKernelAddress), 9000);
    EXPECT_TRUE(stream) << (stream ? "" : stream.error().message);
    auto& s = stream.value();
    std::vector<std::uint8_t> got;
    auto read_all = [&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> buffer(16384);
      for (;;) {
        auto n = co_await s.read_some(buffer);
        if (!n || n.value() == 0) co_return;
        got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n.value()));
      }
    };
    auto reader = velmora::async::spawn(io, read_all());
    EXPECT_TRUE(co_await s.write_all(sent));
    EXPECT_TRUE(co_await s.shutdown());
    co_await reader.join();
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
  }());
  EXPECT_EQ(nstat_value(peer.ns(), "TcpInCsumErrors"), "0");
}

// UDP with the kernel: Python's socket echoes datagrams of 1000 and 12,000 bytes (the long one in fragments both
// ways, put together by the kernel and by the stack) and reports what it got and from where.
TEST(StackLinuxPeerNetnsTest, UdpDatagramsInFragmentsCrossBothWays) {
  asio::io_context io;
  LinuxPeer peer(io, 16384, 16384);
  velmora::testing::TempDir dir("stack-udp");
  velmora::testing::BackgroundProcess echo(
      peer.ns().wrap({"/usr/bin/python3", "-c",
                      "import socket\n"
                      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                      "s.bind(('10.81.0.1', 9001))\n"
                      "for _ in range(2):\n"
                      "    data, source = s.recvfrom(65536)\n"
                      "    print(len(data), sum(data) % 65521, source[0], flush=True)\n"
                      "    s.sendto(data, source)\n"}),
      {}, (dir.path() / "out").string(), (dir.path() / "err").string());
  peer.ns().wait_listening(9001, NetNs::Transport::Udp, "python3 udp echo");
  std::vector<std::string> expected;
  run_test(io, [&]() -> asio::awaitable<void> {
    auto socket = co_await peer.stack().udp_bind(0);
    EXPECT_TRUE(socket);
    if (!socket) co_return;
    std::vector<std::uint8_t> buffer(16384);
    for (const std::size_t size : {1000u, 12000u}) {
      SCOPED_TRACE(size);
      std::vector<std::uint8_t> sent(size);
      std::uint64_t sum = 0;
      for (std::size_t i = 0; i < size; ++i) sum += sent[i] = static_cast<std::uint8_t>((i * 31) ^ size);
      expected.push_back(std::to_string(size) + " " + std::to_string(sum % 65521) + " " + kStackAddress);
      EXPECT_TRUE(co_await socket.value().send_to(sent, asio::ip::make_address_v4(kKernelAddress), 9001));
      auto got = co_await socket.value().recv_from(buffer);
      EXPECT_TRUE(got) << (got ? "" : got.error().message);
      if (!got) co_return;
      EXPECT_EQ(got.value().from.port, 9001);
      EXPECT_TRUE(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got.value().size)) == sent);
    }
  }());
  // It ends by itself after its second datagram.
  for (int i = 0; i < 1000 && echo.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(echo.stop(), 0);
  std::ifstream out(dir.path() / "out");
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(nstat_value(peer.ns(), "UdpInCsumErrors"), "0");
}

// A kernel connection to a port nobody listens on is refused by the stack at once.
TEST(StackLinuxPeerNetnsTest, AClosedStackPortRefusesTheKernel) {
  asio::io_context io;
  LinuxPeer peer(io, 16384);
  std::optional<velmora::testing::ProcessResult> client;
  std::atomic<bool> finished{false};
  run_test(io, [&]() -> asio::awaitable<void> {
    std::thread oracle([&] {
      client = peer.python(R"PY(
import socket
try:
    socket.create_connection(("10.81.0.2", 7), timeout=10)
    print("connected")
except ConnectionRefusedError:
    print("refused")
)PY");
      finished = true;
    });
    while (!finished) {
      co_await velmora::async::real_clock().sleep_for(std::chrono::milliseconds(10));
    }
    oracle.join();
  }());
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->out, "refused\n") << client->err;
}

}  // namespace
}  // namespace tarnwick::gateway
