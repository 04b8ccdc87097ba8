// What one datagram costs the UDP listener with 10,000 live connections, against the same with one connection
// (goal: at most 1.25 times as much).
//
// The cost is the CPU time of the listener's thread per datagram: receiving it (recvmmsg), checking it, finding its
// connection in the sharded map and putting it into that connection's receive ring. The datagrams (1400-byte
// payloads) come in rounds of 64 that visit the connections in turn; between rounds the benchmark's thread empties
// the rings it filled, so no reader runs on the listener's thread and the figure is the listener's alone.
//
// Every connection has an address of its own in 127.0.0.0/8, and one socket sends for all of them (the source
// address chosen per datagram with IP_PKTINFO). Ten thousand sending sockets would add work that real traffic
// does not bring: the kernel frees each received datagram against its local sender socket, cold in the cache
// for every datagram, while datagrams from the network have no local sender.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <time.h>

#include <cstring>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tarnwick/tunnel/udp_header.hpp"
#include "tarnwick/tunnel/udp_listener.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"

namespace {

using namespace tarnwick::tunnel;
namespace asio = boost::asio;
using velmora::bench_support::Goal;
using velmora::bench_support::Measure;

constexpr std::size_t kPayload = 1400;
constexpr std::size_t kRound = 64;
constexpr std::size_t kRounds = 2000;

double thread_cpu_ns(std::thread& t) {
  clockid_t id;
  pthread_getcpuclockid(t.native_handle(), &id);
  timespec ts{};
  ::clock_gettime(id, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// A listener on its own thread with `n` connections, each from a socket of the benchmark's thread.
struct Rig {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::unique_ptr<UdpTunnelListener> listener;
  std::thread thread;
  UdpEndpoint to;

  int sender = -1;
  struct Conn {
    in_addr source{};
    std::uint32_t conn_id = 0;
    StreamPtr reader;
    SinkPtr writer;
  };
  std::vector<Conn> conns;
  std::vector<std::uint8_t> datagram;

  explicit Rig(std::size_t n) {
    listener = std::make_unique<UdpTunnelListener>(Url::parse("udp://127.0.0.1:0").value());
    std::promise<void> listening;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      (void)co_await listener->listen();
      listening.set_value();
    }, asio::detached);
    thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "listener");
      io.run();
    });
    listening.get_future().wait();
    to = listener->socket()->local_endpoint();

    sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(sender, reinterpret_cast<sockaddr*>(&local), sizeof local);
    std::map<std::uint32_t, std::size_t> by_source;
    conns.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      // 127.0.1.1 and on, skipping host parts 0 and 255.
      const std::uint32_t host = (127u << 24) | (static_cast<std::uint32_t>(1 + i / 254) << 8) |
                                 static_cast<std::uint32_t>(1 + i % 254);
      conns[i].source.s_addr = htonl(host);
      conns[i].conn_id = static_cast<std::uint32_t>(0x10000 + i);
      by_source[host] = i;
    }
    // Connect in groups of 50 (the accept queue holds 100), taking each group's tunnels on the listener's thread.
    for (std::size_t first = 0; first < n; first += 50) {
      const std::size_t last = std::min(n, first + 50);
      for (std::size_t i = first; i < last; ++i) {
        auto syn = make_syn(conns[i].conn_id, i);
        send_from(conns[i].source, syn.data(), syn.size());
      }
      std::promise<void> taken;
      asio::co_spawn(io, [&, count = last - first]() -> asio::awaitable<void> {
        for (std::size_t k = 0; k < count; ++k) {
          auto t = co_await listener->accept();
          if (!t) break;
          auto remote = remote_addr(*t.value()->info()).value();  // udp://127.0.x.y:port
          auto ip = remote.substr(6, remote.rfind(':') - 6);
          auto& c = conns[by_source.at(asio::ip::make_address_v4(ip).to_uint())];
          std::tie(c.reader, c.writer) = t.value()->split();
        }
        taken.set_value();
      }, asio::detached);
      taken.get_future().wait();
    }
    ZCPacket p = ZCPacket::from_payload(std::string(kPayload, 'd')).convert_type(ZCPacketType::UDP);
    datagram.assign(p.bytes().begin(), p.bytes().end());
  }

  ~Rig() {
    std::promise<void> gone;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (auto& c : conns) {
        c.reader.reset();
        c.writer.reset();
      }
      listener.reset();
      gone.set_value();
      co_return;
    }, asio::detached);
    gone.get_future().wait();
    work.reset();
    thread.join();
    ::close(sender);
  }

  // Sends `bytes` to the listener from `source` (any address of 127.0.0.0/8 is this host's).
  void send_from(in_addr source, const std::uint8_t* bytes, std::size_t size) {
    iovec iov{const_cast<std::uint8_t*>(bytes), size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to.data());
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = source;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    ::sendmsg(sender, &msg, 0);
  }

  // One round: kRound datagrams from the next connections in turn; waits until the listener has put each into
  // its ring, then empties those rings. Returns false when a datagram did not arrive.
  bool round(std::size_t& next) {
    std::array<std::size_t, kRound> used;
    for (std::size_t k = 0; k < kRound; ++k) {
      Conn& c = conns[next];
      used[k] = next;
      next = (next + 1) % conns.size();
      UDPTunnelHeader{c.conn_id, 3, 0, static_cast<std::uint16_t>(datagram.size() - 8)}.write(datagram.data());
      send_from(c.source, datagram.data(), datagram.size());
    }
    for (std::size_t k = 0; k < kRound; ++k) {
      auto& reader = conns[used[k]].reader;
      std::size_t spins = 0;
      while (!reader->try_next()) {
        if (++spins > 100000000) return false;
        std::this_thread::yield();
      }
    }
    return true;
  }
};

void run_dispatch(benchmark::State& state, std::size_t connections) {
  Rig rig(connections);
  std::size_t next = 0;
  double cpu = 0;
  double datagrams = 0;
  for (auto _ : state) {
    const double before = thread_cpu_ns(rig.thread);
    for (std::size_t r = 0; r < kRounds; ++r) {
      if (!rig.round(next)) {
        state.SkipWithError("a datagram did not arrive");
        return;
      }
    }
    cpu += thread_cpu_ns(rig.thread) - before;
    datagrams += kRounds * kRound;
  }
  state.counters["listener_ns_per_datagram"] = cpu / datagrams;
  state.counters["drops"] = static_cast<double>(rig.listener->drop_counts().total());
}

void BM_ListenerDispatchOneConnection(benchmark::State& state) { run_dispatch(state, 1); }
void BM_ListenerDispatchTenThousandConnections(benchmark::State& state) { run_dispatch(state, 10000); }

}  // namespace

BENCHMARK(BM_ListenerDispatchOneConnection)->UseRealTime()->Iterations(3)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListenerDispatchTenThousandConnections)->UseRealTime()->Iterations(3)->Repetitions(5)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  velmora::bench_support::RatioReporter reporter;
  reporter.add_ratio("udp listener cost per datagram, 10000 connections / 1",
                     Measure::counter_of("BM_ListenerDispatchTenThousandConnections", "listener_ns_per_datagram"),
                     Measure::counter_of("BM_ListenerDispatchOneConnection", "listener_ns_per_datagram"),
                     Goal::at_most(1.25));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
