// Two mesh nodes in two network namespaces joined by one veth, against what the same veth gives without the mesh:
//
// - Peer RPC round trip: one echo call of a 100-byte text from one node to the other over their UDP tunnel (secure
//   mode), against a plain UDP ping-pong of the same 100 bytes across the same veth, between the same two
//   namespaces, in the same run: 20 rounds of 100 calls then 100 ping-pongs (after 200 unmeasured of each), so
//   that both meet the same load. Median and 99th percentile of the 2000 round trips of each kind. Both kinds are
//   placed alike: by default the scheduler places every thread; with `TARNWICK_BENCH_CORES="a,b"` node a's thread
//   and the ping-pong's client stay on CPU a, node b's thread and the echo thread on CPU b (on a busy machine a
//   fixed CPU shared with others' work slows both kinds several times, so placement is asked for, not assumed).
//   Goal: the call's median (and 99th percentile) at most 3 times the ping-pong's.
// - Start-up to first route: a first tarnwick-core is running (its UDP listener up); from the moment the second one is started until its
//   portal lists the first in its route list (its portal polled every 2 ms from inside its namespace), against
//   bringing up wireguard-go on the same veth: one side up, then from the start of the second side's wireguard-go
//   until its first handshake with the first (read from its control socket every 2 ms). Each repetition builds its
//   namespaces anew. Goal: at most 2 times.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "api_instance.svc.hpp"
#include "tarnwick/mesh_lab/mesh_lab.hpp"
#include "tarnwick/rpc/bidirect.hpp"
#include "tarnwick/tunnel/tcp.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/base/trim.hpp"
#include "velmora/bench_support/cpu_placement.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/log/log.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace {

using namespace tarnwick;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;
using velmora::bench_support::Goal;
using velmora::bench_support::Measure;

constexpr int kWarmUp = 200;
constexpr int kRoundTrips = 2000;
constexpr std::size_t kPayload = 100;
constexpr auto kStartLimit = 30s;

struct Percentiles {
  double median_us = 0;
  double p99_us = 0;
};

Percentiles percentiles(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
}

// The CPU of each end of both round trips (-1: left to the scheduler).
struct Cores {
  int a = -1, b = -1;
};

Cores choose_cores() {
  namespace bs = velmora::bench_support;
  const bs::CpuPairChoice given = bs::cpu_pair_from_environment("TARNWICK_BENCH_CORES");
  if (given.setting != bs::CpuPairSetting::Given) return {};
  return {given.pair.first, given.pair.second};
}

using velmora::bench_support::keep_thread_to;

asio::awaitable<void> keep_runtime_to(int cpu) {
  keep_thread_to(cpu);
  co_return;
}

// Gives the calling thread its CPUs back when it goes: the start-up benchmark's programs are started from this
// thread and would inherit its placement.
class PlacementRestorer {
 public:
  PlacementRestorer() { saved_ok_ = pthread_getaffinity_np(pthread_self(), sizeof(saved_), &saved_) == 0; }
  ~PlacementRestorer() {
    if (saved_ok_) pthread_setaffinity_np(pthread_self(), sizeof(saved_), &saved_);
  }
  PlacementRestorer(const PlacementRestorer&) = delete;
  PlacementRestorer& operator=(const PlacementRestorer&) = delete;

 private:
  cpu_set_t saved_{};
  bool saved_ok_ = false;
};

double micros(SteadyClock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// CPU time the calling thread has used so far, in microseconds: in user space and in the kernel.
struct CpuUse {
  double user_us = 0, system_us = 0;
  CpuUse operator-(const CpuUse& o) const { return {user_us - o.user_us, system_us - o.system_us}; }
  CpuUse& operator+=(const CpuUse& o) {
    user_us += o.user_us;
    system_us += o.system_us;
    return *this;
  }
};

CpuUse thread_cpu() {
  rusage use{};
  ::getrusage(RUSAGE_THREAD, &use);
  const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return {us(use.ru_utime), us(use.ru_stime)};
}

asio::awaitable<CpuUse> runtime_cpu() { co_return thread_cpu(); }

// Gives the request (a common.Url) back.
class Echo final : public proto::Service {
 public:
  const proto::ServiceInfo& service_info() const override {
    static const proto::MethodInfo methods[] = {
        {1, "Echo", "echo", &::common::Url::default_instance(), &::common::Url::default_instance()}};
    static const proto::ServiceInfo info{"BenchEcho", "BenchEcho", methods};
    return info;
  }
  proto::RpcTask<std::unique_ptr<google::protobuf::Message>> call_method(
      std::uint8_t, rpc::BaseController, std::unique_ptr<google::protobuf::Message> request) override {
    co_return std::move(request);
  }
};

// The pair both round-trip benchmarks measure across: made by the first of them, kept for the second.
struct Pair {
  mesh_lab::MeshLab lab;
  mesh_lab::MeshNode* a = nullptr;
  mesh_lab::MeshNode* b = nullptr;
  mesh_lab::MeshLab::Link link;
};
std::unique_ptr<Pair> g_pair;

Pair& pair() {
  if (!g_pair) {
    g_pair = std::make_unique<Pair>();
    auto& p = *g_pair;
    const auto options = [](std::uint32_t id, std::string cidr, std::string hint) {
      mesh_lab::NodeOptions o;
      o.peer_id = id;
      o.virtual_cidr = std::move(cidr);
      o.hint = std::move(hint);
      return o;
    };
    p.a = &p.lab.add_node(options(301, "10.146.0.1/24", "ba"));
    p.b = &p.lab.add_node(options(302, "10.146.0.2/24", "bb"));
    p.link = p.lab.link(*p.a, *p.b);
    p.lab.connect(*p.a, *p.b, mesh_lab::Transport::udp);
    p.lab.add_route(*p.a, *p.b);
    p.lab.add_route(*p.b, *p.a);
    p.b->on_runtime<void>([&]() -> asio::awaitable<void> {
      p.b->peer_manager()->get_peer_rpc_mgr()->server().registry()->register_service(std::make_shared<Echo>(),
                                                                                     p.b->options().network_name);
      co_return;
    });
  }
  return *g_pair;
}

asio::awaitable<std::vector<double>> echo_calls(mesh_lab::MeshNode& from, std::uint32_t to, int count) {
  ::common::Url request;
  request.set_url(std::string(kPayload, 'p'));
  const std::string payload = request.SerializeAsString();
  auto scoped = from.peer_manager()->get_peer_rpc_mgr()->client().scoped(from.peer_id(), to, from.options().network_name);
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    rpc::BaseController controller;
    controller.timeout_ms = 5000;
    const auto start = SteadyClock::now();
    auto reply = co_await scoped.call(controller, "BenchEcho", "echo", 1, payload);
    const auto took = SteadyClock::now() - start;
    if (!reply) throw std::runtime_error("echo call: " + reply.error().message());
    samples.push_back(micros(took));
  }
  co_return samples;
}

int udp_socket_timing_out() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

sockaddr_in address_of(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// `count` round trips of the payload over a connected UDP socket; empty when a datagram was lost.
std::vector<double> ping_pongs(int fd, int count) {
  const std::string payload(kPayload, 'p');
  char buffer[2048];
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto start = SteadyClock::now();
    if (::send(fd, payload.data(), payload.size(), 0) < 0) return {};
    if (::recv(fd, buffer, sizeof buffer, 0) != static_cast<ssize_t>(payload.size())) return {};
    out.push_back(micros(SteadyClock::now() - start));
  }
  return out;
}

// The two kinds of round trip alternate in rounds, so that both meet the same load of the machine.
void BM_PeerRpcAndUdpPingPong(benchmark::State& state) {
  constexpr int kRounds = 20;
  constexpr int kPerRound = kRoundTrips / kRounds;
  constexpr std::uint16_t kPort = 45999;
  for (auto _ : state) {
    try {
      auto& p = pair();
      const std::uint32_t to = p.b->peer_id();
      const Cores cores = choose_cores();
      PlacementRestorer restore_placement;
      keep_thread_to(cores.a);
      p.a->on_runtime<void>([cpu = cores.a] { return keep_runtime_to(cpu); });
      p.b->on_runtime<void>([cpu = cores.b] { return keep_runtime_to(cpu); });
      state.SetLabel(cores.a < 0 ? "placed by the scheduler"
                                 : "node a and ping client on CPU " + std::to_string(cores.a) +
                                       ", node b and echo on CPU " + std::to_string(cores.b));
      // Each socket is made inside its namespace and keeps to it, whichever thread then uses it.
      const int server_fd = p.b->ns().in([&] {
        const int fd = udp_socket_timing_out();
        const auto self = address_of(p.link.b_ip, kPort);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) throw std::runtime_error("bind");
        return fd;
      });
      const int client_fd = p.a->ns().in([&] {
        const int fd = udp_socket_timing_out();
        const auto server = address_of(p.link.b_ip, kPort);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server);
        return fd;
      });
      // The echo side answers until it hears nothing for 2 s.
      std::thread server([server_fd, cpu = cores.b] {
        keep_thread_to(cpu);
        char buffer[2048];
        for (;;) {
          sockaddr_in peer{};
          socklen_t length = sizeof peer;
          const auto n = ::recvfrom(server_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &length);
          if (n < 0) break;
          ::sendto(server_fd, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer), length);
        }
      });
      std::vector<double> rpc_samples, udp_samples;
      bool lost = ping_pongs(client_fd, kWarmUp).empty();
      (void)p.a->on_runtime<std::vector<double>>([&] { return echo_calls(*p.a, to, kWarmUp); }, 120s);
      // What the calls cost the two nodes' threads (the ping-pongs between rounds run on other threads).
      CpuUse cpu_a, cpu_b;
      for (int round = 0; round < kRounds && !lost; ++round) {
        const CpuUse a0 = p.a->on_runtime<CpuUse>(runtime_cpu), b0 = p.b->on_runtime<CpuUse>(runtime_cpu);
        auto calls = p.a->on_runtime<std::vector<double>>([&] { return echo_calls(*p.a, to, kPerRound); }, 120s);
        cpu_a += p.a->on_runtime<CpuUse>(runtime_cpu) - a0;
        cpu_b += p.b->on_runtime<CpuUse>(runtime_cpu) - b0;
        rpc_samples.insert(rpc_samples.end(), calls.begin(), calls.end());
        auto pings = ping_pongs(client_fd, kPerRound);
        lost = pings.empty();
        udp_samples.insert(udp_samples.end(), pings.begin(), pings.end());
      }
      ::close(client_fd);
      server.join();
      ::close(server_fd);
      if (lost) {
        state.SkipWithError("the ping-pong lost a datagram");
        return;
      }
      const auto rpc = percentiles(rpc_samples);
      const auto udp = percentiles(udp_samples);
      state.counters["rpc_median_us"] = rpc.median_us;
      state.counters["rpc_p99_us"] = rpc.p99_us;
      state.counters["udp_median_us"] = udp.median_us;
      state.counters["udp_p99_us"] = udp.p99_us;
      const auto per_call = [&](double us) { return us / static_cast<double>(rpc_samples.size()); };
      state.counters["a_user_us_per_call"] = per_call(cpu_a.user_us);
      state.counters["a_sys_us_per_call"] = per_call(cpu_a.system_us);
      state.counters["b_user_us_per_call"] = per_call(cpu_b.user_us);
      state.counters["b_sys_us_per_call"] = per_call(cpu_b.system_us);
      state.SetIterationTime(rpc.median_us / 1e6);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}

// Two namespaces with one veth between them: 10.201.0.1 and 10.201.0.2.
struct VethPair {
  velmora::testing::NetLab net;
  velmora::testing::NetNs* a = nullptr;
  velmora::testing::NetNs* b = nullptr;
  VethPair() {
    a = &net.add_namespace("sa");
    b = &net.add_namespace("sb");
    net.add_veth(*a, "eth0", *b, "eth0");
    net.add_address(*a, "eth0", "10.201.0.1/24");
    net.add_address(*b, "eth0", "10.201.0.2/24");
  }
};

std::string node_config(const std::string& host, const std::string& listener, const std::string& peer) {
  std::string text = "hostname = \"" + host + "\"\nlisteners = [\"" + listener + "\"]\n" +
                     "stun_servers = []\nstun_servers_v6 = []\n";
  if (!peer.empty()) text += "[[peer]]\nuri = \"" + peer + "\"\n";
  text += "[network_identity]\nnetwork_name = \"bench\"\nnetwork_secret = \"bench-secret\"\n[flags]\nno_tun = true\n";
  return text;
}

void write_file(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

// Polls the portal at `url` (from the calling thread's namespace) until its route list names `host`; the moment it
// did, or nothing by the deadline.
asio::awaitable<std::optional<SteadyClock::time_point>> wait_for_route(std::string url, std::string host,
                                                                       SteadyClock::time_point deadline) {
  auto& clock = velmora::async::real_clock();
  while (SteadyClock::now() < deadline) {
    tunnel::TcpTunnelConnector connector(tunnel::Url::parse(url).value());
    auto tunnel = co_await connector.connect();
    if (!tunnel) {
      co_await clock.sleep_for(2ms);
      continue;
    }
    auto executor = co_await asio::this_coro::executor;
    rpc::BidirectRpcManager manager(executor);
    manager.run_with_tunnel(std::move(tunnel).value());
    auto client = std::make_shared<rpc::ScopedRpcClient>(manager.client().scoped(0, 0, ""));
    ::api::instance::PeerManageRpcClient peers(client);
    while (SteadyClock::now() < deadline) {
      proto::BaseController controller;
      controller.timeout_ms = 2000;
      auto routes = co_await peers.list_route(controller, {});
      if (!routes) break;
      for (const auto& route : routes->routes()) {
        if (route.hostname() == host) co_return SteadyClock::now();
      }
      co_await clock.sleep_for(2ms);
    }
  }
  co_return std::nullopt;
}

// Polls the portal at `url` until the node's information lists `listener` among its running listeners.
asio::awaitable<bool> wait_for_listener(std::string url, std::string listener, SteadyClock::time_point deadline) {
  auto& clock = velmora::async::real_clock();
  while (SteadyClock::now() < deadline) {
    tunnel::TcpTunnelConnector connector(tunnel::Url::parse(url).value());
    auto tunnel = co_await connector.connect();
    if (!tunnel) {
      co_await clock.sleep_for(2ms);
      continue;
    }
    auto executor = co_await asio::this_coro::executor;
    rpc::BidirectRpcManager manager(executor);
    manager.run_with_tunnel(std::move(tunnel).value());
    auto client = std::make_shared<rpc::ScopedRpcClient>(manager.client().scoped(0, 0, ""));
    ::api::instance::PeerManageRpcClient peers(client);
    while (SteadyClock::now() < deadline) {
      proto::BaseController controller;
      controller.timeout_ms = 2000;
      auto node = co_await peers.show_node_info(controller, {});
      if (!node) break;
      for (const auto& running : node->node_info().listeners()) {
        if (running == listener) co_return true;
      }
      co_await clock.sleep_for(2ms);
    }
  }
  co_return false;
}

std::optional<SteadyClock::time_point> wait_for_route_in(const velmora::testing::NetNs& ns, const std::string& host,
                                                         SteadyClock::time_point deadline) {
  return ns.in([&] {
    asio::io_context io;
    auto seen = velmora::testing::run_coro(io, wait_for_route("tcp://127.0.0.1:15888", host, deadline),
                                           {.limit = kStartLimit + 10s,
                                            .after_done = velmora::testing::AfterDone::Stop});
    io.restart();
    io.poll();
    return seen;
  });
}

std::string core_program() { return TARNWICK_CORE_PROGRAM; }

std::unique_ptr<velmora::testing::BackgroundProcess> start_node(const velmora::testing::NetNs& ns,
                                                                const std::filesystem::path& config) {
  return std::make_unique<velmora::testing::BackgroundProcess>(
      ns.wrap({core_program(), "-r", "127.0.0.1:15888", "-c", config.string()}),
      std::map<std::string, std::string>{{"TARNWICK_LOG", "error"}});
}

void BM_StartupToFirstRoute(benchmark::State& state) {
  for (auto _ : state) {
    try {
      VethPair net;
      velmora::testing::TempDir dir;
      write_file(dir.path() / "a.toml", node_config("bench-a", "udp://10.201.0.1:11010", ""));
      write_file(dir.path() / "b.toml", node_config("bench-b", "udp://10.201.0.2:11010", "udp://10.201.0.1:11010"));
      auto first = start_node(*net.a, dir.path() / "a.toml");
      // The first node is up once its portal lists its UDP listener as running.
      const bool listening = net.a->in([&] {
        asio::io_context io;
        auto seen = velmora::testing::run_coro(
            io, wait_for_listener("tcp://127.0.0.1:15888", "udp://10.201.0.1:11010", SteadyClock::now() + kStartLimit),
            {.limit = kStartLimit + 10s, .after_done = velmora::testing::AfterDone::Stop});
        io.restart();
        io.poll();
        return seen;
      });
      if (!listening) {
        state.SkipWithError("the first node's listener never came up");
        return;
      }
      const auto start = SteadyClock::now();
      auto second = start_node(*net.b, dir.path() / "b.toml");
      const auto routed = wait_for_route_in(*net.b, "bench-a", start + kStartLimit);
      second->stop();
      first->stop();
      if (!routed) {
        state.SkipWithError("the second node never listed a route to the first");
        return;
      }
      state.SetIterationTime(std::chrono::duration<double>(*routed - start).count());
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}

// wireguard-go's control socket answers "get=1" with its state; a peer's last_handshake_time_sec is 0 until its
// first handshake.
bool handshake_done(const std::string& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  bool done = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string ask = "get=1\n\n";
    (void)::write(fd, ask.data(), ask.size());
    std::string answer;
    char buffer[4096];
    for (;;) {
      const auto n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
      if (answer.find("\n\n") != std::string::npos) break;
    }
    const auto at = answer.find("last_handshake_time_sec=");
    done = at != std::string::npos && answer.compare(at + 24, 2, "0\n") != 0;
  }
  ::close(fd);
  return done;
}

struct WireguardSide {
  std::string ifname, key, pub;
  std::unique_ptr<velmora::testing::BackgroundProcess> process;
  std::string socket_path() const { return "/var/run/wireguard/" + ifname + ".sock"; }
};

void start_wireguard(const velmora::testing::NetNs& ns, WireguardSide& side, const WireguardSide& peer,
                     const std::string& own_inner, const std::string& peer_endpoint) {
  std::filesystem::remove(side.socket_path());
  side.process = std::make_unique<velmora::testing::BackgroundProcess>(
      ns.wrap({"wireguard-go", "-f", side.ifname}),
      std::map<std::string, std::string>{{"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1"}});
  while (!std::filesystem::exists(side.socket_path())) {
    if (!side.process->running()) throw std::runtime_error("wireguard-go ended at start");
    std::this_thread::sleep_for(1ms);
  }
  velmora::testing::ProcessOptions with_key;
  with_key.stdin_text = side.key;
  std::vector<std::string> set = {"wg", "set", side.ifname, "private-key", "/dev/stdin", "listen-port", "51820",
                                  "peer", peer.pub, "allowed-ips", "10.91.0.0/24"};
  if (!peer_endpoint.empty()) {
    set.insert(set.end(), {"endpoint", peer_endpoint, "persistent-keepalive", "1"});
  }
  const auto r = ns.run(set, with_key);
  if (r.exit_code != 0) throw std::runtime_error("wg set: " + r.err);
  ns.command({"ip", "addr", "add", own_inner, "dev", side.ifname});
  ns.command({"ip", "link", "set", side.ifname, "up"});
}

void BM_WireguardGoFirstHandshake(benchmark::State& state) {
  static int round = 0;
  for (auto _ : state) {
    try {
      VethPair net;
      const std::string tag = std::to_string(::getpid() % 100000) + "x" + std::to_string(round++ % 100);
      WireguardSide a{"wgsa" + tag, {}, {}, {}}, b{"wgsb" + tag, {}, {}, {}};
      for (auto* side : {&a, &b}) {
        side->key = std::string(velmora::trim_ascii_whitespace(net.a->command({"wg", "genkey"})));
        velmora::testing::ProcessOptions with_key;
        with_key.stdin_text = side->key;
        side->pub = std::string(velmora::trim_ascii_whitespace(net.a->run({"wg", "pubkey"}, with_key).out));
      }
      start_wireguard(*net.a, a, b, "10.91.0.1/24", "");
      const auto start = SteadyClock::now();
      start_wireguard(*net.b, b, a, "10.91.0.2/24", "10.201.0.1:51820");
      std::optional<SteadyClock::time_point> shaken;
      while (SteadyClock::now() < start + kStartLimit) {
        if (handshake_done(b.socket_path())) {
          shaken = SteadyClock::now();
          break;
        }
        std::this_thread::sleep_for(2ms);
      }
      for (auto* side : {&b, &a}) {
        side->process.reset();
        std::error_code ignored;
        std::filesystem::remove(side->socket_path(), ignored);
      }
      if (!shaken) {
        state.SkipWithError("wireguard-go never completed its handshake");
        return;
      }
      state.SetIterationTime(std::chrono::duration<double>(*shaken - start).count());
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}

BENCHMARK(BM_PeerRpcAndUdpPingPong)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
// One start per repetition; the ratio takes the medians over the repetitions.
BENCHMARK(BM_StartupToFirstRoute)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WireguardGoFirstHandshake)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The connectors' and tunnels' records would bury the table.
  velmora::log::set_fallback(velmora::log::Fallback::Discard);
  velmora::bench_support::RatioReporter reporter;
  reporter.add_ratio("peer rpc round trip / udp ping-pong, medians",
                     Measure::counter_of("BM_PeerRpcAndUdpPingPong", "rpc_median_us"),
                     Measure::counter_of("BM_PeerRpcAndUdpPingPong", "udp_median_us"), Goal::at_most(3.0));
  reporter.add_ratio("peer rpc round trip / udp ping-pong, 99th percentiles",
                     Measure::counter_of("BM_PeerRpcAndUdpPingPong", "rpc_p99_us"),
                     Measure::counter_of("BM_PeerRpcAndUdpPingPong", "udp_p99_us"), Goal::at_most(3.0));
  reporter.add_ratio("start-up to first route / wireguard-go to first handshake",
                     Measure::time("BM_StartupToFirstRoute"), Measure::time("BM_WireguardGoFirstHandshake"),
                     Goal::at_most(2.0));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter, [](velmora::bench_support::RatioReporter&) {
    g_pair.reset();
  });
}
