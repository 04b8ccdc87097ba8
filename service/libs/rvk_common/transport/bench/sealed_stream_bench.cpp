// Sealed framed-stream throughput over loopback for 64 KiB messages, reported against libsodium's
// crypto_secretbox_easy alone on the same bytes in the same run (goal: ratio of at least 0.7).
//
// The sender seals and frames on the benchmark thread; the receiving framed stream runs on a thread of its own
// and opens every frame, as the two ends of a connection would.
#include <benchmark/benchmark.h>

#include <sodium.h>

#include <cstdio>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "service/transport/framed_stream.hpp"

namespace {

using namespace service::transport;
constexpr size_t kMessage = 64 * 1024;
constexpr int kMessages = 3000;

SecretKey bench_key() {
  std::array<uint8_t, 32> bytes;
  bytes.fill(0x42);
  return SecretKey(std::span<const uint8_t, 32>(bytes));
}

void SecretboxAlone(benchmark::State& state) {
  ensure_sodium();
  auto key = bench_key();
  Bytes plain(kMessage, 0x61);
  Bytes sealed(kMessage + 16);
  uint64_t counter = 0;
  for (auto _ : state) {
    auto nonce = counter_nonce(++counter);
    crypto_secretbox_easy(sealed.data(), plain.data(), plain.size(), nonce.data(), key.data());
    benchmark::DoNotOptimize(sealed.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage));
}

void SealedFramedStream(benchmark::State& state) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::io_context send_io;
  boost::asio::io_context receive_io;
  tcp::acceptor acceptor(receive_io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  std::string remote = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  std::optional<FramedStream> sender;
  std::optional<tcp::socket> accepted;
  acceptor.async_accept([&](boost::system::error_code, tcp::socket s) { accepted.emplace(std::move(s)); });
  std::thread accept_thread([&] { receive_io.run(); });
  boost::asio::co_spawn(
      send_io,
      [&]() -> boost::asio::awaitable<void> {
        auto connected = co_await FramedStream::connect(remote, std::nullopt, 2000);
        if (connected) sender.emplace(std::move(*connected));
      },
      boost::asio::detached);
  send_io.run();
  accept_thread.join();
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
  std::thread receive_thread([&] { receive_io.run(); });

  Bytes plain(kMessage, 0x61);
  bool ok = true;
  for (auto _ : state) {
    send_io.restart();
    boost::asio::co_spawn(
        send_io,
        [&]() -> boost::asio::awaitable<void> { ok = ok && (co_await sender->send_raw(plain)).has_value(); },
        boost::asio::detached);
    send_io.run();
  }
  sender.reset();  // closes the connection: the receiver sees end of stream
  receive_thread.join();
  if (!ok || received != static_cast<int>(state.iterations())) state.SkipWithError("transfer failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage));
}

BENCHMARK(SecretboxAlone);
BENCHMARK(SealedFramedStream)->Iterations(kMessages)->UseRealTime();

// Prints the usual table, then the ratio of the stream's throughput to the reference's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    double reference = rates_["SecretboxAlone"];
    double stream = rates_["SealedFramedStream/iterations:3000/real_time"];
    if (reference > 0) std::printf("ratio sealed stream / secretbox alone = %.2f (goal >= 0.70)\n", stream / reference);
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
