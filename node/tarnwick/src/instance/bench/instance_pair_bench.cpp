// 1400-byte data packets from instance B's peer manager to instance A's virtual address across a veth between two
// namespaces, counted on A's NIC channel, against plain socket pairs moving the same bytes across the same veth in
// the same run: over the UDP tunnel against a plain UDP socket pair, over the TCP tunnel against a plain TCP
// connection (packets per second; goal at least 0.7 each).
//
// Both sides are paced alike: at most 64 packets are on their way; the sender waits (50 us naps) while more are.
// Each sending loop runs on one thread: the bench's for the plain sockets, B's instance thread for the tunnels.
// Every sending thread is kept to one CPU and every receiving thread to another, the same two for the tunnels and
// the plain sockets, and the run prints which: by default the last two CPUs the process may use, or the two
// given as TARNWICK_BENCH_CORES="sender,receiver"; TARNWICK_BENCH_CORES=none leaves placement to the scheduler.
// The two ends stand for two machines: left alone, the scheduler tends to wake a reader on its writer's CPU,
// which turns the pair into a lockstep on one CPU. The kernel's side of a veth transfer (the peer's receive path)
// runs on the sending CPU.
// Needs root (network namespaces); run under `make bench`.
// conversions.hpp names the protocol's `common` package from inside tarnwick::proto: it comes before anything that
// declares tarnwick::common.
#include "tarnwick/proto/conversions.hpp"

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/instance/instance.hpp"
#include "tarnwick/peers/route_interface.hpp"
#include "tarnwick/tunnel/tcp.hpp"
#include "tarnwick/tunnel/udp_connector.hpp"
#include "velmora/bench_support/cpu_placement.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/testing/netns.hpp"

namespace {

namespace asio = boost::asio;
using namespace tarnwick;
using velmora::bench_support::Goal;
using velmora::bench_support::Measure;

constexpr std::size_t kPayload = 1400;
constexpr std::uint64_t kPackets = 20000;
constexpr std::uint64_t kWindow = 64;

void nap() { std::this_thread::sleep_for(std::chrono::microseconds(50)); }

// The CPU of every sending thread and the CPU of every receiving thread.
struct Cores {
  int sender = -1, receiver = -1;
};

Cores choose_cores() {
  namespace bs = velmora::bench_support;
  const bs::CpuPairChoice given = bs::cpu_pair_from_environment("TARNWICK_BENCH_CORES");
  if (given.setting == bs::CpuPairSetting::Declined) return {};
  if (given.setting == bs::CpuPairSetting::Given) return {given.pair.first, given.pair.second};
  const auto highest = bs::highest_cpu_pair();
  if (!highest) return {};  // a single CPU: nothing to keep apart
  return {highest->second, highest->first};
}

const Cores& cores() {
  static const Cores chosen = choose_cores();
  return chosen;
}

using velmora::bench_support::keep_thread_to;

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      const auto colon = line.find(':');
      return colon == std::string::npos ? line : line.substr(colon + 2);
    }
  }
  return "unknown";
}

// Waits until `count()` reaches kPackets or stops growing for 100 ms; the time of the last growth.
template <class F>
std::chrono::steady_clock::time_point settle(F count) {
  auto last = count();
  auto last_change = std::chrono::steady_clock::now();
  while (last < kPackets && std::chrono::steady_clock::now() - last_change < std::chrono::milliseconds(100)) {
    nap();
    const auto now = count();
    if (now != last) {
      last = now;
      last_change = std::chrono::steady_clock::now();
    }
  }
  return last_change;
}

struct Node {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::unique_ptr<instance::Instance> inst;
  std::shared_ptr<peers::StaticNetworkRoute> route = std::make_shared<peers::StaticNetworkRoute>();

  Node(const velmora::testing::NetNs& ns, int cpu) {
    thread = std::thread([this, &ns, cpu] {
      keep_thread_to(cpu);
      ns.enter();
      io.run();
    });
  }
  template <class F>
  auto on(F f) {
    return asio::co_spawn(io, f(), asio::use_future).get();
  }
  ~Node() {
    if (inst) {
      on([this]() -> asio::awaitable<void> {
        inst.reset();
        co_return;
      });
    }
    work.reset();
    io.stop();
    thread.join();
  }
  bool start(const std::string& toml) {
    return on([this, toml]() -> asio::awaitable<bool> {
      instance::Instance::Options options;
      options.route_factory = [r = route](std::uint32_t, global_ctx::GlobalCtxPtr,
                                          std::shared_ptr<rpc::PeerRpcManager>) -> peers::NetworkRoutePtr { return r; };
      auto created = instance::Instance::create(config::TomlConfigLoader::new_from_str(toml).value(),
                                                io.get_executor(), velmora::async::real_clock(), std::move(options));
      if (!created) co_return false;
      inst = std::move(created).value();
      co_return static_cast<bool>(co_await inst->run());
    });
  }
};

std::string config_of(const std::string& ipv4, const std::string& listeners) {
  return "ipv4 = \"" + ipv4 + "\"\nstun_servers = []\nlisteners = [" + listeners +
         "]\n[network_identity]\nnetwork_name = \"bench\"\nnetwork_secret = \"bench-secret\"\n[flags]\nenable_ipv6 = "
         "false\n";
}

std::vector<std::uint8_t> ipv4_packet(std::uint8_t src_last, std::uint8_t dst_last) {
  std::vector<std::uint8_t> p(kPayload, 0x5a);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 253;
  const std::uint8_t src[4] = {10, 144, 0, src_last}, dst[4] = {10, 144, 0, dst_last};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  return p;
}

// Instance A (listening) and B (dialing it over `scheme`), B's route pointing A's virtual address at A.
struct InstancePair {
  Node a, b;
  std::uint8_t a_last;
  std::vector<std::uint8_t> packet;
  bool linked = false;

  InstancePair(const velmora::testing::NetNs& a_ns, const velmora::testing::NetNs& b_ns, const std::string& scheme,
               int port, std::uint8_t a_last_octet)
      : a(a_ns, cores().receiver), b(b_ns, cores().sender), a_last(a_last_octet), packet(ipv4_packet(a_last_octet + 100, a_last_octet)) {
    const std::string url = scheme + "://10.77.0.1:" + std::to_string(port);
    if (!a.start(config_of("10.144.0." + std::to_string(a_last), "\"" + url + "\"")) ||
        !b.start(config_of("10.144.0." + std::to_string(a_last + 100), ""))) {
      return;
    }
    const auto a_id = a.inst->peer_manager()->my_peer_id();
    for (int attempt = 0; attempt < 3 && !linked; ++attempt) {
      linked = b.on([this, url, scheme]() -> asio::awaitable<bool> {
        std::unique_ptr<tunnel::TunnelConnector> connector;
        auto parsed = tunnel::Url::parse(url).value();
        if (scheme == "tcp") {
          connector = std::make_unique<tunnel::TcpTunnelConnector>(parsed);
        } else {
          connector = std::make_unique<tunnel::UdpTunnelConnector>(parsed);
        }
        auto t = co_await connector->connect();
        if (!t) co_return false;
        co_return static_cast<bool>(co_await b.inst->peer_manager()->add_client_tunnel(std::move(t).value(), true));
      });
    }
    b.route->table().set_ipv4_owner(asio::ip::make_address_v4("10.144.0." + std::to_string(a_last)), a_id);
    // Each side's record of the other, as a node's route holds it: the traffic counters find the peer's instance
    // once and count under it from then on.
    b.route->table().set_peer_info(record_of(*a.inst));
    a.route->table().set_peer_info(record_of(*b.inst));
  }

  static peer_rpc::RoutePeerInfo record_of(const instance::Instance& inst) {
    peer_rpc::RoutePeerInfo info;
    info.set_peer_id(inst.peer_manager()->my_peer_id());
    *info.mutable_inst_id() = proto::uuid_message(inst.global_ctx()->id().bytes);
    return info;
  }

  // Seconds for kPackets; false in `ok` when some did not arrive.
  std::uint64_t delivered = 0;
  double stream(bool& ok) {
    const auto base = a.inst->nic_packets();
    const auto start = std::chrono::steady_clock::now();
    const auto dst = asio::ip::make_address("10.144.0." + std::to_string(a_last));
    // The sending loop runs on B's own thread, as the plain pair's loop runs on the sender's: one packet at a
    // time through the peer manager, waiting (50 us naps) while more than kWindow are on their way. A's counter
    // is an atomic, read from B's thread.
    b.on([this, dst, base]() -> asio::awaitable<void> {
      auto& clock = velmora::async::real_clock();
      auto& pm = *b.inst->peer_manager();
      for (std::uint64_t sent = 0; sent < kPackets;) {
        (void)co_await pm.send_msg_by_ip(tunnel::ZCPacket::from_payload(packet), dst);
        ++sent;
        while (sent - (a.inst->nic_packets() - base) > kWindow) co_await clock.sleep_for(std::chrono::microseconds(50));
      }
    });
    auto end = settle([&] { return a.inst->nic_packets() - base; });
    delivered = a.inst->nic_packets() - base;
    ok = delivered >= kPackets;
    return std::chrono::duration<double>(end - start).count();
  }
};

// The same bytes over plain sockets across the same veth.
struct PlainPair {
  int kind;
  int rx_fd = -1, tx_fd = -1;
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread receiver;

  PlainPair(const velmora::testing::NetNs& a_ns, const velmora::testing::NetNs& b_ns, int socket_kind, int port)
      : kind(socket_kind) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(0x0A4D0001);  // 10.77.0.1
    const int listen_fd = a_ns.in([&] {
      int fd = ::socket(AF_INET, kind | SOCK_CLOEXEC, 0);
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      if (kind == SOCK_STREAM) ::listen(fd, 1);
      return fd;
    });
    tx_fd = b_ns.in([&] {
      int fd = ::socket(AF_INET, kind | SOCK_CLOEXEC, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      return fd;
    });
    rx_fd = kind == SOCK_STREAM ? ::accept(listen_fd, nullptr, nullptr) : listen_fd;
    if (kind == SOCK_STREAM) ::close(listen_fd);
    receiver = std::thread([this] {
      keep_thread_to(cores().receiver);
      std::vector<std::uint8_t> buffer(64 * 1024);
      std::uint64_t bytes = 0;
      while (!stop.load()) {
        const auto n = ::recv(rx_fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        if (kind == SOCK_STREAM) {
          bytes += static_cast<std::uint64_t>(n);
          received.store(bytes / kPayload);
        } else {
          received.fetch_add(1);
        }
      }
    });
  }
  ~PlainPair() {
    stop.store(true);
    ::shutdown(rx_fd, SHUT_RDWR);
    ::close(tx_fd);
    receiver.join();
    ::close(rx_fd);
  }
  std::uint64_t delivered = 0;
  double stream(bool& ok) {
    std::vector<std::uint8_t> packet(kPayload, 0x5a);
    const auto base = received.load();
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t sent = 0; sent < kPackets; ++sent) {
      (void)::send(tx_fd, packet.data(), packet.size(), 0);
      while (sent + 1 - (received.load() - base) > kWindow) nap();
    }
    auto end = settle([&] { return received.load() - base; });
    delivered = received.load() - base;
    ok = delivered >= kPackets;
    return std::chrono::duration<double>(end - start).count();
  }
};

void BM_InstancePairAndPlainSockets(benchmark::State& state) {
  // The plain sockets' sending loop runs on this thread.
  keep_thread_to(cores().sender);
  velmora::testing::NetLab lab;
  auto& a_ns = lab.add_namespace("bpa");
  auto& b_ns = lab.add_namespace("bpb");
  lab.add_veth(a_ns, "va", b_ns, "vb");
  lab.add_address(a_ns, "va", "10.77.0.1/24");
  lab.add_address(b_ns, "vb", "10.77.0.2/24");
  InstancePair udp(a_ns, b_ns, "udp", 11011, 1);
  InstancePair tcp(a_ns, b_ns, "tcp", 11010, 2);
  PlainPair plain_udp(a_ns, b_ns, SOCK_DGRAM, 12011);
  PlainPair plain_tcp(a_ns, b_ns, SOCK_STREAM, 12010);
  if (!udp.linked || !tcp.linked) {
    state.SkipWithError("the instances did not link");
    return;
  }
  double t_udp = 0, t_tcp = 0, t_plain_udp = 0, t_plain_tcp = 0;
  double n_udp = 0, n_tcp = 0, n_plain_udp = 0, n_plain_tcp = 0;
  std::string lost;
  for (auto _ : state) {
    // The four kinds take turns within each iteration, so that a change of load hits them alike.
    bool o1 = false, o2 = false, o3 = false, o4 = false;
    t_plain_udp += plain_udp.stream(o1);
    t_udp += udp.stream(o2);
    t_plain_tcp += plain_tcp.stream(o3);
    t_tcp += tcp.stream(o4);
    if (!o1) lost += "plain-udp ";
    if (!o2) lost += "udp-tunnel ";
    if (!o3) lost += "plain-tcp ";
    if (!o4) lost += "tcp-tunnel ";
    n_plain_udp += double(plain_udp.delivered);
    n_udp += double(udp.delivered);
    n_plain_tcp += double(plain_tcp.delivered);
    n_tcp += double(tcp.delivered);
  }
  // UDP may drop under load: the rates count what arrived, the losses are reported beside them. A TCP loss is
  // a fault.
  if (!lost.empty()) std::fprintf(stderr, "packets lost in: %s\n", lost.c_str());
  if (n_tcp < double(kPackets) * double(state.iterations()) ||
      n_plain_tcp < double(kPackets) * double(state.iterations())) {
    state.SkipWithError("packets lost over TCP");
  }
  const double sent = double(kPackets) * double(state.iterations());
  state.counters["udp_tunnel_pps"] = n_udp / t_udp;
  state.counters["udp_tunnel_loss"] = 1.0 - n_udp / sent;
  state.counters["plain_udp_pps"] = n_plain_udp / t_plain_udp;
  state.counters["plain_udp_loss"] = 1.0 - n_plain_udp / sent;
  state.counters["tcp_tunnel_pps"] = n_tcp / t_tcp;
  state.counters["plain_tcp_pps"] = n_plain_tcp / t_plain_tcp;
  state.counters["sender_cpu"] = cores().sender;
  state.counters["receiver_cpu"] = cores().receiver;
}

}  // namespace

BENCHMARK(BM_InstancePairAndPlainSockets)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  velmora::log::set_fallback(velmora::log::Fallback::StandardError, velmora::log::Level::Error);
  if (cores().sender < 0) {
    std::printf("cores: placed by the scheduler; model %s\n", cpu_model().c_str());
  } else {
    std::printf("cores: sending threads (the plain sockets' loop, instance B) on CPU %d, receiving threads (the plain "
                "sockets' reader, instance A) on CPU %d; model %s\n",
                cores().sender, cores().receiver, cpu_model().c_str());
  }
  std::fflush(stdout);
  velmora::bench_support::RatioReporter reporter;
  const std::string bench = "BM_InstancePairAndPlainSockets";
  reporter.add_ratio("udp tunnel between instances / plain udp socket pair, packets per second",
                     Measure::counter_of(bench, "udp_tunnel_pps"), Measure::counter_of(bench, "plain_udp_pps"),
                     Goal::at_least(0.7));
  reporter.add_ratio("tcp tunnel between instances / plain tcp connection, packets per second",
                     Measure::counter_of(bench, "tcp_tunnel_pps"), Measure::counter_of(bench, "plain_tcp_pps"),
                     Goal::at_least(0.7));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
