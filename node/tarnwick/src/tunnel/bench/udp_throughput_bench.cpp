// UDP tunnel throughput through one connection over loopback, each direction, against a plain UDP socket pair
// that does one sendto and one recvfrom per datagram, in the same run (goal: at least 0.85 of its rate).
//
// Each run moves 50,000 packets with 1400-byte payloads from a sending thread to a receiving thread. UDP has no
// flow control, so both the tunnel and the reference are paced alike: at most 64 packets are on their way, and the
// receiver reports its progress every 16 packets. The tunnel sends with sendmmsg (whatever its writer queued) and
// receives with recvmmsg (up to 8 datagrams per call); the reference uses neither.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tarnwick/tunnel/udp_connector.hpp"
#include "tarnwick/tunnel/udp_listener.hpp"
#include "velmora/async/notifier.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"

namespace {

using namespace tarnwick::tunnel;
namespace asio = boost::asio;
using velmora::bench_support::Goal;
using velmora::bench_support::Measure;

constexpr std::size_t kPayload = 1400;
constexpr std::size_t kPackets = 50000;
constexpr std::uint64_t kWindow = 64;
constexpr std::uint64_t kReportEvery = 16;

// CPU time of a thread, by its handle.
double cpu_ns(std::thread& t) {
  clockid_t id;
  pthread_getcpuclockid(t.native_handle(), &id);
  timespec ts{};
  ::clock_gettime(id, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}
double own_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// ---- reference: a plain socket pair ------------------------------------------------------------------------------

int bound_socket(sockaddr_in& addr) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return fd;
}

struct PlainPair {
  sockaddr_in tx_addr, rx_addr;
  int tx = bound_socket(tx_addr);
  int rx = bound_socket(rx_addr);
  ~PlainPair() {
    ::close(tx);
    ::close(rx);
  }
};

// What one side of a run used: CPU time of its thread.
struct Usage {
  double tx_cpu_ns = 0;
  double rx_cpu_ns = 0;
};

// Moves kPackets with one sendto and one recvfrom each.
Usage stream_plain(PlainPair& p) {
  std::vector<std::uint8_t> out(8 + 16 + kPayload, 'p');
  std::atomic<std::uint64_t> received{0};
  Usage usage;
  const double tx0 = own_cpu_ns();
  std::thread reader([&] {
    const double rx0 = own_cpu_ns();
    std::vector<std::uint8_t> in(2048);
    for (std::uint64_t i = 0; i < kPackets; ++i) {
      if (::recvfrom(p.rx, in.data(), in.size(), 0, nullptr, nullptr) <= 0) break;
      if ((i + 1) % kReportEvery == 0 || i + 1 == kPackets) {
        received.store(i + 1);
        received.notify_one();
      }
    }
    usage.rx_cpu_ns = own_cpu_ns() - rx0;
  });
  for (std::uint64_t i = 0; i < kPackets; ++i) {
    for (std::uint64_t seen = received.load(); i - seen >= kWindow; seen = received.load()) received.wait(seen);
    std::memcpy(out.data() + 8 + 16, &i, sizeof i);
    ::sendto(p.tx, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&p.rx_addr), sizeof p.rx_addr);
  }
  reader.join();
  usage.tx_cpu_ns = own_cpu_ns() - tx0;
  return usage;
}

// ---- the tunnel: a connector and a listener, each on an io_context of its own thread -------------------------------

struct Side {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
  Side() : thread([this] { io.run(); }) {}
  ~Side() {
    work.reset();
    io.stop();
    thread.join();
  }
  template <class F>
  auto on(F&& f) {  // runs a coroutine here and waits for its value
    using T = typename std::invoke_result_t<F>::value_type;
    std::promise<T> result;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { result.set_value(co_await f()); }, asio::detached);
    return result.get_future().get();
  }
};

struct TunnelPair {
  Side client_side;
  Side server_side;
  std::unique_ptr<UdpTunnelListener> listener;
  StreamPtr client_reader, server_reader;
  SinkPtr client_writer, server_writer;

  TunnelPair() {
    listener = std::make_unique<UdpTunnelListener>(Url::parse("udp://127.0.0.1:0").value());
    server_side.on([&]() -> asio::awaitable<bool> { co_return static_cast<bool>(co_await listener->listen()); });
    const auto port = listener->socket()->local_endpoint().port();
    auto accepted = std::async(std::launch::async, [&] {
      return server_side.on([&]() -> asio::awaitable<TunnelPtr> { co_return std::move(co_await listener->accept()).value(); });
    });
    TunnelPtr client = client_side.on([&]() -> asio::awaitable<TunnelPtr> {
      UdpTunnelConnector connector(Url::parse("udp://127.0.0.1:" + std::to_string(port)).value());
      co_return std::move(co_await connector.connect()).value();
    });
    TunnelPtr server = accepted.get();
    std::tie(client_reader, client_writer) = client->split();
    std::tie(server_reader, server_writer) = server->split();
  }
  ~TunnelPair() {
    // The halves and the listener go on their own threads' executors, before those stop.
    client_side.on([&]() -> asio::awaitable<bool> {
      client_reader.reset();
      client_writer.reset();
      co_return true;
    });
    server_side.on([&]() -> asio::awaitable<bool> {
      server_reader.reset();
      server_writer.reset();
      listener.reset();
      co_return true;
    });
  }
};

// Moves kPackets from `writer` (on `tx`) to `reader` (on `rx`), paced as the reference is.
std::uint64_t stream(Side& tx, ZCPacketSink& writer, Side& rx, ZCPacketStream& reader) {
  std::atomic<std::uint64_t> received{0};
  velmora::async::Notifier progress;
  std::promise<std::uint64_t> intact;
  asio::co_spawn(
      rx.io,
      [&]() -> asio::awaitable<void> {
        std::uint64_t ok = 0;
        for (std::uint64_t i = 0; i < kPackets; ++i) {
          auto item = co_await reader.next();
          if (!item || !*item) break;
          std::uint64_t n;
          std::memcpy(&n, item->value().payload().data(), sizeof n);
          ok += n == i;
          if ((i + 1) % kReportEvery == 0 || i + 1 == kPackets) {
            received.store(i + 1);
            progress.notify_one();
          }
        }
        intact.set_value(ok);
      },
      asio::detached);
  asio::co_spawn(
      tx.io,
      [&]() -> asio::awaitable<void> {
        for (std::uint64_t i = 0; i < kPackets; ++i) {
          while (i - received.load() >= kWindow) co_await progress.wait();
          auto packet = ZCPacket::new_nic(kPayload);
          std::memset(packet.payload().data(), 'p', kPayload);
          std::memcpy(packet.payload().data(), &i, sizeof i);
          packet.fill_peer_manager_header(1, 2, PacketType::Data);
          if (!writer.ready_now() && !(co_await writer.wait_ready())) co_return;
          (void)writer.push(std::move(packet));
        }
      },
      asio::detached);
  return intact.get_future().get();
}

// One kind of run: its packets per second and the CPU per packet of its two threads.
struct Figures {
  double seconds = 0;
  double packets = 0;
  double tx_cpu_ns = 0;
  double rx_cpu_ns = 0;
  void add(double s, Usage u) {
    seconds += s;
    packets += kPackets;
    tx_cpu_ns += u.tx_cpu_ns;
    rx_cpu_ns += u.rx_cpu_ns;
  }
  void report(benchmark::State& state, const std::string& name) const {
    state.counters[name + "_pps"] = packets / seconds;
    state.counters[name + "_tx_cpu_ns"] = tx_cpu_ns / packets;
    state.counters[name + "_rx_cpu_ns"] = rx_cpu_ns / packets;
  }
};

template <class F>
double timed(F&& f, Usage& usage) {
  const auto t0 = std::chrono::steady_clock::now();
  usage = f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The three kinds of run take turns within each iteration, so that a change of the machine's load hits them
// alike and the ratios compare figures of the same moments.
void BM_UdpTunnelAndPlainSocketPair(benchmark::State& state) {
  PlainPair plain;
  TunnelPair pair;
  Figures reference, up, down;
  bool intact = true;
  for (auto _ : state) {
    Usage u;
    reference.add(timed([&] { return stream_plain(plain); }, u), u);
    up.add(timed([&] {
             Usage t;
             const double tx0 = cpu_ns(pair.client_side.thread), rx0 = cpu_ns(pair.server_side.thread);
             intact &= stream(pair.client_side, *pair.client_writer, pair.server_side, *pair.server_reader) == kPackets;
             t.tx_cpu_ns = cpu_ns(pair.client_side.thread) - tx0;
             t.rx_cpu_ns = cpu_ns(pair.server_side.thread) - rx0;
             return t;
           }, u), u);
    down.add(timed([&] {
               Usage t;
               const double tx0 = cpu_ns(pair.server_side.thread), rx0 = cpu_ns(pair.client_side.thread);
               intact &= stream(pair.server_side, *pair.server_writer, pair.client_side, *pair.client_reader) == kPackets;
               t.tx_cpu_ns = cpu_ns(pair.server_side.thread) - tx0;
               t.rx_cpu_ns = cpu_ns(pair.client_side.thread) - rx0;
               return t;
             }, u), u);
    if (!intact) {
      state.SkipWithError("packets lost or out of order");
      break;
    }
  }
  reference.report(state, "plain");
  up.report(state, "to_listener");
  down.report(state, "to_connector");
}

}  // namespace

BENCHMARK(BM_UdpTunnelAndPlainSocketPair)->UseRealTime()->Iterations(4)->Repetitions(5)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  velmora::bench_support::RatioReporter reporter;
  const std::string bench = "BM_UdpTunnelAndPlainSocketPair";
  reporter.add_ratio("udp tunnel connector->listener / plain socket pair, packets per second",
                     Measure::counter_of(bench, "to_listener_pps"), Measure::counter_of(bench, "plain_pps"),
                     Goal::at_least(0.85));
  reporter.add_ratio("udp tunnel listener->connector / plain socket pair, packets per second",
                     Measure::counter_of(bench, "to_connector_pps"), Measure::counter_of(bench, "plain_pps"),
                     Goal::at_least(0.85));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
