// Channel throughput against Asio's own concurrent_channel, measured in the same run.
//
// Each benchmark has a velmora and an asio variant doing the same work; at the end the ratio of their times per
// item is printed (velmora / asio: below 1 is faster; the goal is at most 1.5).
//   mpsc_same_thread:  one producer and one consumer coroutine on one io_context, bounded capacity 64.
//   mpsc_cross_thread: producers on two other threads (their own io_contexts), consumer on this thread.
//   fanout:            one sender, four receivers; the sender sends in bursts of 32 and yields, so nobody lags.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "velmora/async/broadcast.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/async/channel.hpp"

namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using AsioChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

constexpr int kItems = 20000;
constexpr std::size_t kCapacity = 64;
constexpr int kProducers = 2;
constexpr int kReceivers = 4;
constexpr int kBurst = 32;

void spawn_or_fail(boost::asio::io_context& context, awaitable<void> body) {
  boost::asio::co_spawn(context, std::move(body), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

// Asio's close() drops what is still buffered, so the reference receivers count instead of waiting for "closed".
awaitable<void> receive_all(AsioChannel& channel, int count) {
  long sum = 0;
  for (int n = 0; n < count; ++n) sum += co_await channel.async_receive(use_awaitable);
  benchmark::DoNotOptimize(sum);
}

// --- bounded MPSC, one thread ---

void mpsc_same_thread_velmora(benchmark::State& state) {
  for (auto _ : state) {
    boost::asio::io_context context;
    auto [tx, rx] = velmora::async::channel<int>(kCapacity);
    spawn_or_fail(context, [](velmora::async::Sender<int> sender) -> awaitable<void> {
      for (int i = 0; i < kItems; ++i) {
        if (!co_await sender.send(i)) throw std::runtime_error("send failed");
      }
    }(std::move(tx)));
    spawn_or_fail(context, [](velmora::async::Receiver<int> receiver) -> awaitable<void> {
      long sum = 0;
      while (auto item = co_await receiver.recv()) sum += *item;
      benchmark::DoNotOptimize(sum);
    }(std::move(rx)));
    context.run();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

void mpsc_same_thread_asio(benchmark::State& state) {
  for (auto _ : state) {
    boost::asio::io_context context;
    AsioChannel channel(context, kCapacity);
    spawn_or_fail(context, [](AsioChannel& ch) -> awaitable<void> {
      for (int i = 0; i < kItems; ++i) co_await ch.async_send(boost::system::error_code{}, i, use_awaitable);
    }(channel));
    spawn_or_fail(context, receive_all(channel, kItems));
    context.run();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

// --- bounded MPSC, producers on other threads ---

void mpsc_cross_thread_velmora(benchmark::State& state) {
  for (auto _ : state) {
    boost::asio::io_context context;
    auto [tx, rx] = velmora::async::channel<int>(kCapacity);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([sender = tx]() mutable {
        boost::asio::io_context own;
        spawn_or_fail(own, [](velmora::async::Sender<int> s) -> awaitable<void> {
          for (int i = 0; i < kItems / kProducers; ++i) {
            if (!co_await s.send(i)) throw std::runtime_error("send failed");
          }
        }(std::move(sender)));
        own.run();
      });
    }
    { auto dropped = std::move(tx); }
    spawn_or_fail(context, [](velmora::async::Receiver<int> receiver) -> awaitable<void> {
      long sum = 0;
      while (auto item = co_await receiver.recv()) sum += *item;
      benchmark::DoNotOptimize(sum);
    }(std::move(rx)));
    context.run();
    for (auto& t : producers) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

void mpsc_cross_thread_asio(benchmark::State& state) {
  for (auto _ : state) {
    boost::asio::io_context context;
    AsioChannel channel(context, kCapacity);
    std::atomic<int> finished{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&] {
        boost::asio::io_context own;
        spawn_or_fail(own, [](AsioChannel& ch) -> awaitable<void> {
          for (int i = 0; i < kItems / kProducers; ++i) {
            co_await ch.async_send(boost::system::error_code{}, i, use_awaitable);
          }
        }(channel));
        own.run();
        ++finished;
      });
    }
    // A pending receive on Asio's channel does not count as work of the io_context: without the guard, run()
    // could return before the producers' first send.
    auto work = boost::asio::make_work_guard(context);
    spawn_or_fail(context, [](AsioChannel& ch, auto& guard) -> awaitable<void> {
      co_await receive_all(ch, kItems);
      guard.reset();
    }(channel, work));
    context.run();
    // The channel may finish a sender's last send through its own executor (this io_context): keep it running
    // until every producer is done.
    while (finished.load() < kProducers) {
      context.restart();
      context.poll();
      std::this_thread::yield();
    }
    for (auto& t : producers) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

// --- fan-out to four receivers ---

awaitable<void> yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, use_awaitable);
}

void fanout_velmora(benchmark::State& state) {
  for (auto _ : state) {
    boost::asio::io_context context;
    auto [tx, rx] = velmora::async::broadcast<int>(kCapacity);
    std::vector<velmora::async::BroadcastReceiver<int>> receivers;
    receivers.push_back(std::move(rx));
    for (int r = 1; r < kReceivers; ++r) receivers.push_back(tx.subscribe());
    for (auto& receiver : receivers) {
      spawn_or_fail(context, [](velmora::async::BroadcastReceiver<int> r) -> awaitable<void> {
        long sum = 0;
        for (;;) {
          auto item = co_await r.recv();
          if (!item) {
            if (item.error().code == velmora::async::RecvErrc::lagged) throw std::runtime_error("lagged");
            break;
          }
          sum += *item;
        }
        benchmark::DoNotOptimize(sum);
      }(std::move(receiver)));
    }
    spawn_or_fail(context, [](velmora::async::BroadcastSender<int> sender) -> awaitable<void> {
      for (int i = 0; i < kItems; ++i) {
        if (!sender.send(i)) throw std::runtime_error("send failed");
        if (i % kBurst == kBurst - 1) co_await yield();
      }
    }(std::move(tx)));
    context.run();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

void fanout_asio(benchmark::State& state) {
  for (auto _ : state) {
    boost::asio::io_context context;
    std::vector<std::unique_ptr<AsioChannel>> channels;
    for (int r = 0; r < kReceivers; ++r) channels.push_back(std::make_unique<AsioChannel>(context, kCapacity));
    for (auto& channel : channels) {
      spawn_or_fail(context, receive_all(*channel, kItems));
    }
    spawn_or_fail(context, [](std::vector<std::unique_ptr<AsioChannel>>& chs) -> awaitable<void> {
      for (int i = 0; i < kItems; ++i) {
        for (auto& ch : chs) co_await ch->async_send(boost::system::error_code{}, i, use_awaitable);
        if (i % kBurst == kBurst - 1) co_await yield();
      }
    }(channels));
    context.run();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

BENCHMARK(mpsc_same_thread_velmora)->Unit(benchmark::kMillisecond);
BENCHMARK(mpsc_same_thread_asio)->Unit(benchmark::kMillisecond);
BENCHMARK(mpsc_cross_thread_velmora)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(mpsc_cross_thread_asio)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(fanout_velmora)->Unit(benchmark::kMillisecond);
BENCHMARK(fanout_asio)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  // Times per iteration; every variant moves the same number of items an iteration.
  for (const std::string name : {"mpsc_same_thread", "mpsc_cross_thread", "fanout"}) {
    reporter.add_ratio(name + " velmora/asio", Measure::time(name + "_velmora"), Measure::time(name + "_asio"),
                       Goal::at_most(1.5));
  }
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
