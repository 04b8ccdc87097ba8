// RPC round trip over a ring pair: median and 99th percentile of one echo call, and the same for a bare packet
// ping-pong over a ring pair as the in-run reference (goal: at most 10 times its median). The ping-pong is also
// measured with one timer pending on its io_context, as every node has (the RPC managers' own sweeps): from then
// on Asio polls its reactor (one epoll_wait) at every turn of its handler queue, that is at every task switch,
// which the bare ping-pong never pays. That figure says how much of the gap is task switches.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tarnwick/rpc/bidirect.hpp"
#include "tarnwick/tunnel/ring.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/task.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"

namespace {

using namespace tarnwick;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// One method, echo, answering its common.Url request with itself.
class Echo final : public proto::Service {
 public:
  const proto::ServiceInfo& service_info() const override {
    static const proto::MethodInfo methods[] = {
        {1, "Echo", "echo", &::common::Url::default_instance(), &::common::Url::default_instance()}};
    static const proto::ServiceInfo info{"Echo", "Echo", methods};
    return info;
  }
  proto::RpcTask<std::unique_ptr<google::protobuf::Message>> call_method(
      std::uint8_t, rpc::BaseController, std::unique_ptr<google::protobuf::Message> request) override {
    co_return std::move(request);
  }
};

struct Percentiles {
  double median_us = 0;
  double p99_us = 0;
};
Percentiles g_rpc, g_ring, g_ring_timer;

Percentiles percentiles(std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end());
  if (samples.empty()) return {};
  return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
}

void run(asio::io_context& io, asio::awaitable<void> coro) {
  asio::co_spawn(io, std::move(coro), [&](std::exception_ptr) { io.stop(); });
  io.restart();
  io.run();
  // Let the cancelled background tasks of the managers wind down before the io_context goes.
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
}

void BM_RpcRoundTrip(benchmark::State& state) {
  asio::io_context io;
  std::vector<double> samples;
  run(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    rpc::BidirectRpcManager a(ex), b(ex);
    b.server().registry()->register_service(std::make_shared<Echo>(), "bench");
    auto [t1, t2] = tunnel::create_ring_tunnel_pair();
    a.run_with_tunnel(std::move(t1));
    b.run_with_tunnel(std::move(t2));
    auto client = a.client().scoped(1, 2, "bench");
    ::common::Url request;
    request.set_url(std::string(100, 'p'));
    const std::string payload = request.SerializeAsString();
    const std::string service = "Echo";
    const std::string method = "echo";
    for (auto _ : state) {
      auto start = Clock::now();
      // Named arguments only: g++ 12 may destroy a braced temporary inside a co_await expression twice.
      rpc::BaseController controller;
      auto r = co_await client.call(std::move(controller), service, method, 1, payload);
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (!r) state.SkipWithError("call failed");
    }
  }());
  g_rpc = percentiles(samples);
  state.counters["median_us"] = g_rpc.median_us;
  state.counters["p99_us"] = g_rpc.p99_us;
}

Percentiles ring_ping_pong(benchmark::State& state, bool timer_pending) {
  asio::io_context io;
  std::vector<double> samples;
  run(io, [&]() -> asio::awaitable<void> {
    velmora::async::TaskHandle<void> idle_timer;
    if (timer_pending) {
      idle_timer = velmora::async::spawn(co_await asio::this_coro::executor,
                                         velmora::async::real_clock().sleep_for(std::chrono::hours(1)), "idle timer");
    }
    auto [t1, t2] = tunnel::create_ring_tunnel_pair();
    auto [s1, k1] = t1->split();
    auto [s2, k2] = t2->split();
    // The far side answers every packet with one of its own.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](tunnel::StreamPtr in, tunnel::SinkPtr out) -> asio::awaitable<void> {
          while (auto item = co_await in->next()) {
            (void)co_await out->wait_ready();
            (void)out->push(std::move(*item).value());
          }
        }(std::move(s2), std::move(k2)),
        asio::detached);
    for (auto _ : state) {
      auto start = Clock::now();
      auto p = tunnel::ZCPacket::from_payload(std::string(100, 'p'));
      p.fill_peer_manager_header(1, 2, tunnel::PacketType::RpcReq);
      (void)co_await k1->wait_ready();
      (void)k1->push(std::move(p));
      auto back = co_await s1->next();
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      benchmark::DoNotOptimize(back);
    }
    (void)co_await k1->close();
    idle_timer.cancel();
  }());
  Percentiles figures = percentiles(samples);
  state.counters["median_us"] = figures.median_us;
  state.counters["p99_us"] = figures.p99_us;
  return figures;
}

void BM_RingPingPong(benchmark::State& state) { g_ring = ring_ping_pong(state, false); }
void BM_RingPingPongTimerPending(benchmark::State& state) { g_ring_timer = ring_ping_pong(state, true); }

}  // namespace

BENCHMARK(BM_RpcRoundTrip)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RingPingPong)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RingPingPongTimerPending)->Iterations(20000)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  reporter.add_ratio("rpc round trip / ring ping-pong, medians", Measure::counter_of("BM_RpcRoundTrip", "median_us"),
                     Measure::counter_of("BM_RingPingPong", "median_us"), Goal::at_most(10.0));
  reporter.add_ratio("rpc round trip / ring ping-pong with a timer pending, medians",
                     Measure::counter_of("BM_RpcRoundTrip", "median_us"),
                     Measure::counter_of("BM_RingPingPongTimerPending", "median_us"));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter, [](velmora::bench_support::RatioReporter&) {
    std::printf("rpc round trip over a ring pair: median %.1f us, p99 %.1f us; bare ring ping-pong: median %.2f us, "
                "p99 %.2f us; with a timer pending: median %.2f us\n",
                g_rpc.median_us, g_rpc.p99_us, g_ring.median_us, g_ring.p99_us, g_ring_timer.median_us);
  });
}
