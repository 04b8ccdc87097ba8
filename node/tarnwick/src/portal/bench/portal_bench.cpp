// Management calls through the portal on loopback, served as the node serves them: the time of one
// list_network_instance and of one get_stats of 10,000 series by our RPC client, against a plain TCP ping-pong of
// the very bytes that call sends and receives (recorded by a relay between the two), and get_stats against the same
// reply made, sent and parsed by libprotobuf; and the calls per second of eight clients at once against one
// client's.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "api_instance.svc.hpp"
#include "api_manage.svc.hpp"
#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/launcher/stats_service.hpp"
#include "tarnwick/portal/api_services.hpp"
#include "tarnwick/portal/rpc_portal.hpp"
#include "tarnwick/rpc/bidirect.hpp"
#include "tarnwick/tunnel/tcp.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/log/log.hpp"

namespace {

using namespace tarnwick;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int kSeries = 10'000;

// The node's side: the instance manager with one quiet instance whose statistics hold kSeries series, and the
// portal, on a thread of their own.
class Server {
 public:
  Server() {
    manager_ = instance_manager::NetworkInstanceManager::create();
    auto config = config::TomlConfigLoader::new_from_str(
                      "listeners = []\nstun_servers = []\nstun_servers_v6 = []\ninstance_name = \"bench\"\n"
                      "[network_identity]\nnetwork_name = \"bench\"\n[flags]\nno_tun = true\n")
                      .value();
    auto id = manager_->run_network_instance(config, {}, io_.get_executor());
    if (!id) throw std::runtime_error(id.error().message());
    std::shared_ptr<launcher::InstanceApiService> api;
    for (int i = 0; i < 1000 && !api; ++i) {
      if (auto instance = manager_->instance_map_get(*id)) api = instance->get_api_service();
      if (!api) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!api) throw std::runtime_error("the instance never offered its services");
    // The instance's own statistics service over a context whose manager holds the series (no traffic makes
    // 10,000 of them here); set before any client calls.
    stats_ctx_ = global_ctx::GlobalCtx::create(config::TomlConfigLoader::new_from_str(
                                                   "[network_identity]\nnetwork_name = \"bench\"\n")
                                                   .value());
    for (int i = 0; i < kSeries; ++i) {
      const auto labels = stats::LabelSet()
                              .with_label_type(stats::LabelType::network_name("bench-network"))
                              .with_label_type(stats::LabelType::src_peer_id(static_cast<std::uint32_t>(i)));
      counters_.push_back(stats_ctx_->stats().get_counter(stats::MetricName::PeerRpcClientTx, labels));
      counters_.back().add(static_cast<std::uint64_t>(i));
    }
    api->stats = std::make_shared<launcher::StatsService>(stats_ctx_);
    portal_ = std::make_unique<portal::RpcPortal>(
        std::make_unique<tunnel::TcpTunnelListener>(tunnel::Url::parse("tcp://127.0.0.1:0").value()), 0,
        portal::default_whitelist(), io_.get_executor());
    portal::register_api_services(manager_, portal_->registry(), io_.get_executor());
    bool served = false;
    std::string failure;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto listened = co_await portal_->serve();
          if (!listened) failure = listened.error().message();
          served = true;
        },
        asio::detached);
    while (!served) io_.run_one();
    if (!failure.empty()) throw std::runtime_error(failure);
    port_ = static_cast<std::uint16_t>(tunnel::Url::parse(portal_->local_url()).value().port().value_or(0));
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    asio::post(io_, [this] {
      portal_.reset();
      manager_->delete_instances_by_id(manager_->list_instance_ids());
      work_.reset();
    });
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // The series the statistics service answers, as its snapshot gives them.
  std::vector<stats::MetricSample> samples() const { return stats_ctx_->stats().get_all_metrics(); }

 private:
  asio::io_context io_;
  std::shared_ptr<instance_manager::NetworkInstanceManager> manager_;
  std::shared_ptr<global_ctx::GlobalCtx> stats_ctx_;
  std::vector<stats::MetricCounter> counters_;
  std::unique_ptr<portal::RpcPortal> portal_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

Server& server() {
  static Server s;
  return s;
}

enum class Call { List, Stats };

// One management client (our RPC client over the TCP tunnel) on a thread of its own, making `calls` calls.
struct ClientRun {
  std::uint64_t done = 0;
  std::string failure;
};

asio::awaitable<void> client_calls(std::uint16_t port, Call what, std::uint64_t calls, ClientRun& out,
                                   std::function<void()> after_each = {}) {
  tunnel::TcpTunnelConnector connector(tunnel::Url::parse("tcp://127.0.0.1:" + std::to_string(port)).value());
  auto tunnel = co_await connector.connect();
  if (!tunnel) {
    out.failure = "connect: " + tunnel::display(tunnel.error());
    co_return;
  }
  rpc::BidirectRpcManager manager(co_await asio::this_coro::executor);
  manager.run_with_tunnel(std::move(tunnel).value());
  auto scoped = std::make_shared<rpc::ScopedRpcClient>(manager.client().scoped(0, 0, ""));
  ::api::manage::WebClientServiceClient web(scoped);
  ::api::instance::StatsRpcClient stats(scoped);
  for (std::uint64_t i = 0; i < calls; ++i) {
    proto::BaseController controller;
    controller.timeout_ms = 30000;
    bool ok = false;
    if (what == Call::List) {
      ::api::manage::ListNetworkInstanceRequest request;
      auto answer = co_await web.list_network_instance(std::move(controller), std::move(request));
      ok = answer && answer->inst_ids_size() == 1;
    } else {
      ::api::instance::GetStatsRequest request;
      auto answer = co_await stats.get_stats(std::move(controller), std::move(request));
      ok = answer && answer->metrics_size() == kSeries;
    }
    if (!ok) {
      out.failure = "call failed";
      co_return;
    }
    ++out.done;
    if (after_each) after_each();
  }
}

void run_client(std::uint16_t port, Call what, std::uint64_t calls, ClientRun& out,
                std::function<void()> after_each = {}) {
  asio::io_context io;
  asio::co_spawn(io, client_calls(port, what, calls, out, std::move(after_each)), [&](std::exception_ptr e) {
    if (e) out.failure = "exception";
    io.stop();
  });
  io.run();
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
}

// A relay between a client and the portal that keeps what passes each way, to learn the bytes of one call.
class Relay {
 public:
  explicit Relay(std::uint16_t target) {
    listener_ = listen_loopback(port_);
    thread_ = std::thread([this, target] {
      const int client = ::accept(listener_, nullptr, nullptr);
      const int portal = connect_loopback(target);
      std::thread up([&] { pump(client, portal, up_); });
      pump(portal, client, down_);
      up.join();
      ::close(client);
      ::close(portal);
    });
  }
  ~Relay() {
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  std::pair<std::size_t, std::size_t> sizes() {
    std::lock_guard lock(mutex_);
    return {up_.size(), down_.size()};
  }
  std::pair<std::string, std::string> since(std::pair<std::size_t, std::size_t> mark) {
    std::lock_guard lock(mutex_);
    return {up_.substr(mark.first), down_.substr(mark.second)};
  }

  static int listen_loopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    return fd;
  }
  static int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }

 private:
  void pump(int from, int to, std::string& kept) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      {
        std::lock_guard lock(mutex_);
        kept.append(buffer, static_cast<std::size_t>(n));
      }
      if (::send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::mutex mutex_;
  std::string up_, down_;
  std::thread thread_;
};

// The bytes one call of `what` sends and receives, after a first call has opened the connection's state.
std::pair<std::string, std::string> call_bytes(Call what) {
  Relay relay(server().port());
  ClientRun run;
  std::pair<std::size_t, std::size_t> mark;
  int n = 0;
  run_client(relay.port(), what, 2, run, [&] {
    if (++n == 1) mark = relay.sizes();
  });
  if (!run.failure.empty()) throw std::runtime_error(run.failure);
  return relay.since(mark);
}

bool read_exactly(int fd, char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, buffer + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

void plain_ping_pong(benchmark::State& state, Call what) {
  static const auto bytes_list = call_bytes(Call::List);
  static const auto bytes_stats = call_bytes(Call::Stats);
  const auto& [request, response] = what == Call::List ? bytes_list : bytes_stats;
  std::uint16_t port = 0;
  const int listener = Relay::listen_loopback(port);
  std::thread answerer([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string in(request.size(), '\0');
    while (read_exactly(fd, in.data(), in.size())) {
      if (::send(fd, response.data(), response.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(response.size())) break;
    }
    ::close(fd);
  });
  const int fd = Relay::connect_loopback(port);
  std::string in(response.size(), '\0');
  for (auto _ : state) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
        !read_exactly(fd, in.data(), in.size())) {
      state.SkipWithError("ping-pong failed");
      break;
    }
  }
  ::close(fd);
  answerer.join();
  ::close(listener);
  state.counters["request_bytes"] = static_cast<double>(request.size());
  state.counters["response_bytes"] = static_cast<double>(response.size());
}

// The reply of a get_stats as any protobuf service would make it: the same records built by libprotobuf's generated
// code from the statistics snapshot, serialized, sent with a length in front over loopback TCP, parsed by the
// caller. What get_stats must do beyond the byte ping-pong (a record per series, encoded and decoded), without the
// envelope, the compression or the snapshot.
void BM_PlainProtobufGetStats10k(benchmark::State& state) {
  static const auto samples = server().samples();
  static const auto bytes_stats = call_bytes(Call::Stats);
  const std::string& request = bytes_stats.first;
  std::uint16_t port = 0;
  const int listener = Relay::listen_loopback(port);
  std::thread answerer([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string in(request.size(), '\0');
    std::string out;
    while (read_exactly(fd, in.data(), in.size())) {
      ::api::instance::GetStatsResponse response;
      for (const auto& sample : samples) {
        auto* metric = response.add_metrics();
        metric->set_name(std::string(stats::to_string(sample.name)));
        metric->set_value(sample.value);
        auto& labels = *metric->mutable_labels();
        for (const auto& label : sample.labels.labels()) labels[label.key] = label.value;
      }
      const std::uint32_t size = static_cast<std::uint32_t>(response.ByteSizeLong());
      out.assign(reinterpret_cast<const char*>(&size), sizeof size);
      response.AppendToString(&out);
      if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
    }
    ::close(fd);
  });
  const int fd = Relay::connect_loopback(port);
  std::string in;
  std::size_t reply_bytes = 0;
  for (auto _ : state) {
    std::uint32_t size = 0;
    ::api::instance::GetStatsResponse response;
    bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
              read_exactly(fd, reinterpret_cast<char*>(&size), sizeof size);
    if (ok) {
      in.resize(size);
      ok = read_exactly(fd, in.data(), in.size()) && response.ParseFromString(in) && response.metrics_size() == kSeries;
    }
    if (!ok) {
      state.SkipWithError("protobuf ping-pong failed");
      break;
    }
    reply_bytes = size;
  }
  ::close(fd);
  answerer.join();
  ::close(listener);
  state.counters["response_bytes"] = static_cast<double>(reply_bytes);
}

// The mean time of one call over `calls` calls of one client, its connection's set-up and first call left out.
void portal_calls(benchmark::State& state, Call what, std::uint64_t calls) {
  const std::uint16_t port = server().port();
  for (auto _ : state) {
    ClientRun run;
    bool started = false;
    Clock::time_point begin;
    std::thread t([&] {
      run_client(port, what, calls + 1, run, [&] {
        if (!started) begin = Clock::now();
        started = true;
      });
    });
    t.join();
    if (!run.failure.empty()) {
      state.SkipWithError(run.failure.c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count() / static_cast<double>(calls));
  }
}

void BM_PortalListInstances(benchmark::State& state) { portal_calls(state, Call::List, 2000); }
void BM_PlainListInstances(benchmark::State& state) { plain_ping_pong(state, Call::List); }
void BM_PortalGetStats10k(benchmark::State& state) { portal_calls(state, Call::Stats, 50); }
void BM_PlainGetStats10k(benchmark::State& state) { plain_ping_pong(state, Call::Stats); }

// Calls per second of `clients` clients at once, each making list_network_instance calls for the same time.
void clients_at_once(benchmark::State& state, int clients) {
  const std::uint16_t port = server().port();
  double rate = 0;
  for (auto _ : state) {
    std::vector<ClientRun> runs(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    const auto begin = Clock::now();
    for (auto& run : runs) threads.emplace_back([&] { run_client(port, Call::List, 4000, run); });
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    std::uint64_t total = 0;
    for (const auto& run : runs) {
      if (!run.failure.empty()) state.SkipWithError(run.failure.c_str());
      total += run.done;
    }
    rate = static_cast<double>(total) / seconds;
  }
  state.counters["calls_per_second"] = rate;
}

void BM_PortalOneClient(benchmark::State& state) { clients_at_once(state, 1); }
void BM_PortalEightClients(benchmark::State& state) { clients_at_once(state, 8); }

}  // namespace

BENCHMARK(BM_PortalListInstances)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainListInstances)->Iterations(2000)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PortalGetStats10k)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainGetStats10k)->Iterations(50)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainProtobufGetStats10k)->Iterations(50)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PortalOneClient)->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PortalEightClients)->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::log::set_fallback(velmora::log::Fallback::Discard);
  velmora::bench_support::RatioReporter reporter;
  // Times per call: a call rate of at least half the ping-pong's is a time of at most twice its time.
  reporter.add_ratio("portal list_network_instance / plain TCP ping-pong of its bytes, time per call",
                     Measure::time("BM_PortalListInstances"), Measure::time("BM_PlainListInstances"),
                     Goal::at_most(2.0));
  // The byte ping-pong of get_stats moves 31 KB of finished bytes; the call builds, encodes and decodes 10,000
  // records. The goal is held against the same records made by libprotobuf, the floor is shown beside it.
  reporter.add_ratio("portal get_stats of 10,000 series / the same reply built, sent and parsed by libprotobuf, "
                     "time per call",
                     Measure::time("BM_PortalGetStats10k"), Measure::time("BM_PlainProtobufGetStats10k"),
                     Goal::at_most(2.0));
  reporter.add_ratio("portal get_stats of 10,000 series / plain TCP ping-pong of its bytes, time per call",
                     Measure::time("BM_PortalGetStats10k"), Measure::time("BM_PlainGetStats10k"));
  reporter.add_ratio("portal calls per second, eight clients / one client",
                     Measure::counter_of("BM_PortalEightClients", "calls_per_second"),
                     Measure::counter_of("BM_PortalOneClient", "calls_per_second"), Goal::at_least(4.0));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
