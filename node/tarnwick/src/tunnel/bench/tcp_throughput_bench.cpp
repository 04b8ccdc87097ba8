// TCP tunnel throughput of 1400-byte packets over loopback, against a plain TCP socket pair moving the same
// bytes in the same run. Prints the ratio (goal: at least 0.7).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <span>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "tunnel/tcp.hpp"

namespace {

using namespace tarnwick::tunnel;
namespace asio = boost::asio;

constexpr std::size_t kPayload = 1400;
constexpr std::size_t kFrame = 4 + 16 + kPayload;
constexpr std::size_t kPackets = 50000;
std::map<std::string, double> g_rates;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> coro) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(coro)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.restart();
  io.run();
  return std::move(*out);
}

void BM_TcpTunnel(benchmark::State& state) {
  asio::io_context server_io, client_io;
  TcpTunnelListener listener(Url::parse("tcp://127.0.0.1:0").value());
  if (!run(server_io, listener.listen())) state.SkipWithError("listen failed");
  TcpTunnelConnector connector(
      Url::parse("tcp://127.0.0.1:" + std::to_string(*listener.local_url().port())).value());
  std::optional<TunnelResult<TunnelPtr>> client;
  std::thread dial([&] { client.emplace(run(client_io, connector.connect())); });
  auto server = run(server_io, listener.accept());
  dial.join();
  if (!server || !*client) {
    state.SkipWithError("connect failed");
    return;
  }
  auto [stream, unused_sink] = (*server)->split();
  auto [unused_stream, sink] = client->value()->split();
  std::string payload(kPayload, 'x');
  for (auto _ : state) {
    std::thread writer([&] {
      run(client_io, [&]() -> asio::awaitable<int> {
        for (std::size_t i = 0; i < kPackets; ++i) {
          auto p = ZCPacket::from_payload(payload);
          p.fill_peer_manager_header(1, 2, PacketType::Data);
          if (!co_await sink->wait_ready()) co_return 1;
          (void)sink->push(std::move(p));
        }
        (void)co_await sink->flush();
        co_return 0;
      }());
    });
    run(server_io, [&]() -> asio::awaitable<int> {
      for (std::size_t i = 0; i < kPackets; ++i) {
        auto item = co_await stream->next();
        if (!item || !*item) co_return 1;
        benchmark::DoNotOptimize(item);
      }
      co_return 0;
    }());
    writer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackets * kFrame));
}

void BM_PlainTcpSocketPair(benchmark::State& state) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket client(io), server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  client.set_option(asio::ip::tcp::no_delay(true));
  server.set_option(asio::ip::tcp::no_delay(true));
  // The same bytes, written 64 frames per write and read in 64 KiB pieces.
  std::vector<std::uint8_t> batch(64 * kFrame, 'x');
  std::vector<std::uint8_t> in(65536);
  for (auto _ : state) {
    std::thread writer([&] {
      std::size_t left = kPackets * kFrame;
      while (left > 0) {
        std::size_t n = std::min(left, batch.size());
        asio::write(client, asio::buffer(batch.data(), n));
        left -= n;
      }
    });
    std::size_t got = 0;
    while (got < kPackets * kFrame) got += server.read_some(asio::buffer(in));
    writer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackets * kFrame));
}

// The plain pair again, but each write is a vectored write of 64 separate frame buffers, as the tunnel's writer
// sends them: separates the cost of the system call's shape from the cost of our own code.
void BM_PlainTcpWritev64(benchmark::State& state) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket client(io), server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  client.set_option(asio::ip::tcp::no_delay(true));
  std::vector<std::vector<std::uint8_t>> frames(64, std::vector<std::uint8_t>(kFrame, 'x'));
  std::vector<asio::const_buffer> bufs;
  for (auto& f : frames) bufs.emplace_back(asio::buffer(f));
  std::vector<std::uint8_t> in(65536);
  for (auto _ : state) {
    std::thread writer([&] {
      std::size_t left = kPackets;
      while (left > 0) {
        std::size_t n = std::min<std::size_t>(left, 64);
        asio::write(client, std::span<const asio::const_buffer>(bufs.data(), n));
        left -= n;
      }
    });
    std::size_t got = 0;
    while (got < kPackets * kFrame) got += server.read_some(asio::buffer(in));
    writer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackets * kFrame));
}

// Halves mixed with plain sockets, to see which side of the tunnel limits the rate.
void BM_TunnelWriterPlainReader(benchmark::State& state) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::io_context client_io;
  TcpTunnelConnector connector(Url::parse("tcp://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())).value());
  std::optional<TunnelResult<TunnelPtr>> client;
  std::thread dial([&] { client.emplace(run(client_io, connector.connect())); });
  asio::ip::tcp::socket server(io);
  acceptor.accept(server);
  dial.join();
  auto [unused_stream, sink] = client->value()->split();
  std::string payload(kPayload, 'x');
  std::vector<std::uint8_t> in(65536);
  double writer_cpu_ns = 0;
  for (auto _ : state) {
    std::thread writer([&] {
      timespec t0{}, t1{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
      run(client_io, [&]() -> asio::awaitable<int> {
        for (std::size_t i = 0; i < kPackets; ++i) {
          auto p = ZCPacket::from_payload(payload);
          p.fill_peer_manager_header(1, 2, PacketType::Data);
          if (!co_await sink->wait_ready()) co_return 1;
          (void)sink->push(std::move(p));
        }
        (void)co_await sink->flush();
        co_return 0;
      }());
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
      writer_cpu_ns += double(t1.tv_sec - t0.tv_sec) * 1e9 + double(t1.tv_nsec - t0.tv_nsec);
    });
    std::size_t got = 0;
    while (got < kPackets * kFrame) got += server.read_some(asio::buffer(in));
    writer.join();
  }
  state.counters["writer_cpu_ns_per_packet"] = writer_cpu_ns / double(state.iterations() * kPackets);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackets * kFrame));
}

void BM_PlainWriterTunnelReader(benchmark::State& state) {
  asio::io_context server_io, io;
  TcpTunnelListener listener(Url::parse("tcp://127.0.0.1:0").value());
  (void)run(server_io, listener.listen());
  asio::ip::tcp::socket client(io);
  std::thread dial([&] { client.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), *listener.local_url().port())); });
  auto server = run(server_io, listener.accept());
  dial.join();
  client.set_option(asio::ip::tcp::no_delay(true));
  auto [stream, unused_sink] = (*server)->split();
  std::vector<std::uint8_t> batch(64 * kFrame, 0);
  for (std::size_t f = 0; f < 64; ++f) {
    std::uint32_t len = kFrame - 4;
    std::memcpy(batch.data() + f * kFrame, &len, 4);
  }
  for (auto _ : state) {
    std::thread writer([&] {
      std::size_t left = kPackets * kFrame;
      while (left > 0) {
        std::size_t n = std::min(left, batch.size());
        asio::write(client, asio::buffer(batch.data(), n));
        left -= n;
      }
    });
    run(server_io, [&]() -> asio::awaitable<int> {
      for (std::size_t i = 0; i < kPackets; ++i) {
        auto item = co_await stream->next();
        if (!item || !*item) co_return 1;
      }
      co_return 0;
    }());
    writer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackets * kFrame));
}

class KeepRate : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) g_rates[r.run_name.function_name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_TcpTunnel)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainTcpSocketPair)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainTcpWritev64)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TunnelWriterPlainReader)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWriterTunnelReader)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  KeepRate reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double ours = g_rates["BM_TcpTunnel"];
  double plain = g_rates["BM_PlainTcpSocketPair"];
  if (plain > 0) {
    std::printf("tcp tunnel %.0f MB/s, plain socket pair %.0f MB/s, ratio %.2f (goal >= 0.70)\n", ours / 1e6,
                plain / 1e6, ours / plain);
  }
  benchmark::Shutdown();
  return 0;
}
