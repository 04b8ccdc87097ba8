// Sealed framed-stream throughput over loopback for 64 KiB messages, reported against libsodium's
// crypto_secretbox_easy alone on the same bytes in the same run (goal: ratio of at least 0.7).
//
// The sender seals and frames on the benchmark thread; the receiving framed stream runs on a thread of its own
// and opens every frame, as the two ends of a connection would.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <sodium.h>
#include <sys/resource.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "service/transport/framed_stream.hpp"
#include "velmora/async/select.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"

namespace {

using namespace service::transport;
constexpr size_t kMessage = 64 * 1024;
constexpr int kMessages = 3000;

// CPU time of the calling thread, in microseconds.
double thread_cpu_us() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Keeps the calling thread on every other CPU this process may use, starting at CPU `half` (0 or 1), so that the
// two ends never share a CPU. The two ends of a connection run on separate machines; on one machine the scheduler
// tends to move a woken reader onto its writer's CPU (socket wake-ups are "sync" wake-ups), which turns the
// pipeline of sealing on one end and opening on the other into a lockstep on one CPU.
void keep_to_half_of_cpus(int half) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
  cpu_set_t mine;
  CPU_ZERO(&mine);
  int seen = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed) && seen++ % 2 == half) CPU_SET(cpu, &mine);
  }
  pthread_setaffinity_np(pthread_self(), sizeof(mine), &mine);
}

SecretKey bench_key() {
  std::array<uint8_t, 32> bytes;
  bytes.fill(0x42);
  return SecretKey(std::span<const uint8_t, 32>(bytes));
}

void SecretboxAlone(benchmark::State& state) {
  ensure_sodium();
  auto key = bench_key();
  velmora::Bytes plain(kMessage, 0x61);
  velmora::Bytes sealed(kMessage + 16);
  uint64_t counter = 0;
  for (auto _ : state) {
    auto nonce = counter_nonce(++counter);
    crypto_secretbox_easy(sealed.data(), plain.data(), plain.size(), nonce.data(), key.data());
    benchmark::DoNotOptimize(sealed.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage));
}

void SealedFramedStream(benchmark::State& state) {
  boost::asio::io_context send_io;
  boost::asio::io_context receive_io;
  tcp::acceptor acceptor(send_io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  std::string remote = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  std::optional<FramedStream> sender;
  std::optional<tcp::socket> accepted;
  // Connects and accepts side by side; the accepted socket belongs to the receiving context.
  boost::asio::co_spawn(
      send_io,
      [&]() -> boost::asio::awaitable<void> {
        auto [connected, socket] =
            co_await velmora::async::join(FramedStream::connect(remote, std::nullopt, 2000),
                                          acceptor.async_accept(receive_io, boost::asio::use_awaitable));
        if (connected) sender.emplace(std::move(*connected));
        accepted.emplace(std::move(socket));
      },
      boost::asio::detached);
  send_io.run();
  if (!sender || !accepted) {
    state.SkipWithError("loopback connect failed");
    return;
  }
  auto local = accepted->local_endpoint();
  FramedStream receiver(std::make_unique<TcpByteStream>(std::move(*accepted)), local);
  sender->set_cipher(SessionCipher(bench_key()));
  receiver.set_cipher(SessionCipher(bench_key()));

  int received = 0;
  receive_io.restart();
  boost::asio::co_spawn(
      receive_io,
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          auto frame = co_await receiver.next_frame();
          if (!frame || !frame->has_value()) co_return;
          if ((*frame)->size() == kMessage) ++received;
        }
      },
      boost::asio::detached);
  double receiver_cpu_us = 0;
  std::thread receive_thread([&] {
    keep_to_half_of_cpus(1);
    const double start = thread_cpu_us();
    receive_io.run();
    receiver_cpu_us = thread_cpu_us() - start;
  });
  cpu_set_t sender_affinity;
  pthread_getaffinity_np(pthread_self(), sizeof(sender_affinity), &sender_affinity);
  keep_to_half_of_cpus(0);
  const double sender_start = thread_cpu_us();

  velmora::Bytes plain(kMessage, 0x61);
  bool ok = true;
  // The sending loop runs inside one coroutine, as a caller's task would send message after message.
  send_io.restart();
  boost::asio::co_spawn(
      send_io,
      [&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) ok = ok && (co_await sender->send_message(plain)).has_value();
      },
      boost::asio::detached);
  send_io.run();
  const double sender_cpu_us = thread_cpu_us() - sender_start;
  pthread_setaffinity_np(pthread_self(), sizeof(sender_affinity), &sender_affinity);
  sender.reset();  // closes the connection: the receiver sees end of stream
  receive_thread.join();
  // Where the time goes: each end's CPU per message (the seal alone takes SecretboxAlone's time).
  const auto messages = static_cast<double>(state.iterations());
  state.counters["sender_cpu_us"] = sender_cpu_us / messages;
  state.counters["receiver_cpu_us"] = receiver_cpu_us / messages;
  if (!ok || received != static_cast<int>(state.iterations())) state.SkipWithError("transfer failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage));
}

BENCHMARK(SecretboxAlone);
BENCHMARK(SealedFramedStream)->Iterations(kMessages)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  reporter.add_ratio("sealed stream / secretbox alone", Measure::counter_of("SealedFramedStream", "bytes_per_second"),
                     Measure::counter_of("SecretboxAlone", "bytes_per_second"), Goal::at_least(0.7));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
