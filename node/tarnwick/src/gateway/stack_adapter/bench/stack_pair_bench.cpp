// One TCP connection between two stacks joined by their packet queues / the same bytes over a kernel loopback TCP
// pair, both on one io_context of this thread (the stacks add their own thread); and the kernel pair again on a
// loopback with the stacks' MTU and no offloads, in a network namespace of its own.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/gateway/stack_net.hpp"
#include "velmora/async/task.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"

namespace {

namespace asio = boost::asio;
using tarnwick::gateway::StackConfig;
using tarnwick::gateway::StackNet;
using Packet = std::vector<std::uint8_t>;

constexpr std::size_t kBytes = std::size_t{64} << 20;
constexpr std::size_t kChunk = 65536;

asio::awaitable<void> pump(std::shared_ptr<StackNet> from_stack, std::shared_ptr<StackNet> to) {
  auto from = from_stack->take_packets();
  std::vector<Packet> burst;
  for (;;) {
    auto packet = co_await from.recv();
    if (!packet) co_return;
    burst.push_back(std::move(packet).value());
    (void)from.try_recv_some(burst, std::numeric_limits<std::size_t>::max());
    // What is queued goes into the other stack in one job, as a node's receive loop hands over a burst.
    for (std::size_t i = 0; i < burst.size(); ++i) to->push_packet(burst[i], i + 1 < burst.size());
    from_stack->recycle(burst);
    burst.clear();
  }
}

std::shared_ptr<StackNet> make_stack(const char* address) {
  StackConfig config;
  config.address = asio::ip::make_address_v4(address);
  config.tcp = {131070, 131070};
  auto made = StackNet::create(config);
  if (!made) throw std::runtime_error(made.error().message);
  return std::move(made).value();
}

void BM_StackPairTcp(benchmark::State& state) {
  asio::io_context io;
  auto a = make_stack("10.90.0.1");
  auto b = make_stack("10.90.0.2");
  auto a_to_b = velmora::async::spawn(io, pump(a, b));
  auto b_to_a = velmora::async::spawn(io, pump(b, a));
  std::uint16_t port = 20000;
  for (auto _ : state) {
    bool done = false;
    auto body = [&]() -> asio::awaitable<void> {
      auto listener = co_await b->tcp_bind(++port);
      auto sink = [&]() -> asio::awaitable<void> {
        auto accepted = co_await listener.value().accept();
        std::vector<std::uint8_t> buffer(kChunk);
        std::size_t total = 0;
        while (total < kBytes) {
          auto n = co_await accepted.value().read_some(buffer);
          if (!n || n.value() == 0) break;
          total += n.value();
        }
        done = true;
      };
      auto reader = velmora::async::spawn(io, sink());
      auto client = co_await a->tcp_connect(b->address(), port);
      std::vector<std::uint8_t> chunk(kChunk, 0x5A);
      for (std::size_t sent = 0; sent < kBytes; sent += kChunk) {
        if (!co_await client.value().write_all(chunk)) break;
      }
      co_await reader.join();
    };
    asio::co_spawn(io, body(), asio::detached);
    while (!done) io.run_one();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

// The same bytes through a kernel TCP pair on `io`'s thread.
void kernel_transfer(asio::io_context& io, asio::ip::tcp::acceptor& acceptor) {
  bool done = false;
  auto body = [&]() -> asio::awaitable<void> {
    asio::ip::tcp::socket client(io);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    auto server = co_await acceptor.async_accept(asio::use_awaitable);
    auto sink = [&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> buffer(kChunk);
      std::size_t total = 0;
      while (total < kBytes) total += co_await server.async_read_some(asio::buffer(buffer), asio::use_awaitable);
      done = true;
    };
    auto reader = velmora::async::spawn(io, sink());
    std::vector<std::uint8_t> chunk(kChunk, 0x5A);
    for (std::size_t sent = 0; sent < kBytes; sent += kChunk) {
      co_await asio::async_write(client, asio::buffer(chunk), asio::use_awaitable);
    }
    co_await reader.join();
  };
  asio::co_spawn(io, body(), asio::detached);
  while (!done) io.run_one();
}

void BM_KernelLoopbackTcp(benchmark::State& state) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  for (auto _ : state) kernel_transfer(io, acceptor);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

// A thread in a network namespace of its own whose loopback has the stacks' MTU and no segmentation or receive
// offloads: every packet of the kernel's connection then crosses its stack on its own, as every packet crosses
// ours (plain loopback moves 64 KiB super-packets). Runs the jobs it is given.
class PrivateLoopback {
 public:
  explicit PrivateLoopback(int mtu) : thread_([this, mtu] { serve(mtu); }) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready_; });
  }
  ~PrivateLoopback() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  const std::string& error() const { return error_; }
  void run(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    job_ = std::move(job);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !job_; });
  }

 private:
  static std::string configure(int mtu) {
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    std::string failed;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    request.ifr_mtu = mtu;
    if (::ioctl(fd, SIOCSIFMTU, &request) != 0) failed = std::string("MTU: ") + std::strerror(errno);
    for (const std::uint32_t command : {ETHTOOL_STSO, ETHTOOL_SGSO, ETHTOOL_SGRO}) {
      if (!failed.empty()) break;
      ethtool_value value{command, 0};
      request.ifr_data = reinterpret_cast<char*>(&value);
      if (::ioctl(fd, SIOCETHTOOL, &request) != 0) failed = std::string("offload off: ") + std::strerror(errno);
    }
    if (failed.empty() && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
      request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
      if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) failed = std::string("up: ") + std::strerror(errno);
    }
    ::close(fd);
    return failed;
  }
  void serve(int mtu) {
    {
      std::lock_guard lock(mutex_);
      error_ = configure(mtu);
      ready_ = true;
    }
    changed_.notify_all();
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return quit_ || job_; });
      if (quit_) return;
      lock.unlock();
      job_();
      lock.lock();
      job_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool quit_ = false;
  std::string error_;
  std::function<void()> job_;
  std::thread thread_;
};

void BM_KernelLoopbackTcpMtu1280(benchmark::State& state) {
  PrivateLoopback loopback(1280);
  if (!loopback.error().empty()) {
    state.SkipWithError(("a private loopback needs CAP_NET_ADMIN: " + loopback.error()).c_str());
    return;
  }
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  loopback.run([&] {
    io = std::make_unique<asio::io_context>();
    acceptor = std::make_unique<asio::ip::tcp::acceptor>(
        *io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  });
  for (auto _ : state) loopback.run([&] { kernel_transfer(*io, *acceptor); });
  loopback.run([&] {
    acceptor.reset();
    io.reset();
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

BENCHMARK(BM_StackPairTcp)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5);
BENCHMARK(BM_KernelLoopbackTcp)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5);
BENCHMARK(BM_KernelLoopbackTcpMtu1280)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  velmora::bench_support::RatioReporter reporter;
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  // Times for the same bytes: the kernel's time over ours is our share of its rate.
  reporter.add_ratio("stack pair TCP / kernel loopback TCP, 64 MiB on one connection",
                     Measure::time("BM_KernelLoopbackTcp"), Measure::time("BM_StackPairTcp"), Goal::at_least(0.4));
  // The same against a kernel path that moves packets of the stacks' size one by one.
  reporter.add_ratio("stack pair TCP / kernel TCP at MTU 1280 without offloads, 64 MiB on one connection",
                     Measure::time("BM_KernelLoopbackTcpMtu1280"), Measure::time("BM_StackPairTcp"));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
