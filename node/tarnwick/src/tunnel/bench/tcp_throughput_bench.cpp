// TCP tunnel throughput of 1400-byte packets over loopback, against a plain TCP socket pair moving the same
// bytes in the same run. Prints the ratio (goal: at least 0.7).
//
// Every case moves 50000 frames of 1420 bytes from a writer thread to a reader thread and reports, besides the
// rate, each side's CPU per packet and its waits (voluntary context switches) per thousand packets, which show
// the side that limits the rate: the limiting side is busy and rarely waits.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <span>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "tarnwick/tunnel/tcp.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"

namespace {

using namespace tarnwick::tunnel;
namespace asio = boost::asio;

constexpr std::size_t kPayload = 1400;
constexpr std::size_t kFrame = 4 + 16 + kPayload;
constexpr std::size_t kPackets = 50000;

// CPU time and voluntary context switches of the calling thread.
struct ThreadUsage {
  double cpu_ns = 0;
  double waits = 0;

  static ThreadUsage now() {
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return {double(t.tv_sec) * 1e9 + double(t.tv_nsec), double(u.ru_nvcsw)};
  }
};

// Adds what the calling thread used while running `body`.
template <class F>
void measure(ThreadUsage& total, F&& body) {
  ThreadUsage before = ThreadUsage::now();
  body();
  ThreadUsage after = ThreadUsage::now();
  total.cpu_ns += after.cpu_ns - before.cpu_ns;
  total.waits += after.waits - before.waits;
}

void report(benchmark::State& state, const ThreadUsage& writer, const ThreadUsage& reader) {
  double packets = double(state.iterations()) * double(kPackets);
  state.counters["writer_cpu_ns"] = writer.cpu_ns / packets;
  state.counters["reader_cpu_ns"] = reader.cpu_ns / packets;
  state.counters["writer_waits_per_1k"] = writer.waits * 1000 / packets;
  state.counters["reader_waits_per_1k"] = reader.waits * 1000 / packets;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackets * kFrame));
}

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

// How the tunnel's user hands packets over and takes them out.
enum class Calls {
  // ready_now()/try_next() first, awaiting wait_ready()/next() only when they say so: the packet loops' way.
  PlainFirst,
  // co_await wait_ready() and next() for every packet.
  AwaitEach,
};

// The tunnel writer: packets built from a payload, as a NIC reader would hand them over.
asio::awaitable<int> send_packets(ZCPacketSink& sink, const std::string& payload, Calls calls) {
  for (std::size_t i = 0; i < kPackets; ++i) {
    auto p = ZCPacket::from_payload(payload);
    p.fill_peer_manager_header(1, 2, PacketType::Data);
    if (calls == Calls::AwaitEach || !sink.ready_now()) {
      if (!co_await sink.wait_ready()) co_return 1;
    }
    if (!sink.push(std::move(p))) co_return 1;
  }
  co_return (co_await sink.flush()) ? 0 : 1;
}

asio::awaitable<int> receive_packets(ZCPacketStream& stream, Calls calls) {
  for (std::size_t i = 0; i < kPackets; ++i) {
    if (calls == Calls::PlainFirst) {
      if (auto packet = stream.try_next()) {
        benchmark::DoNotOptimize(packet);
        continue;
      }
    }
    auto item = co_await stream.next();
    if (!item || !*item) co_return 1;
    benchmark::DoNotOptimize(item);
  }
  co_return 0;
}

struct TunnelPair {
  asio::io_context server_io, client_io;
  StreamPtr stream;  // accepted side
  SinkPtr sink;      // dialled side
  TunnelPtr server, client;

  bool open() {
    TcpTunnelListener listener(Url::parse("tcp://127.0.0.1:0").value());
    if (!run(server_io, listener.listen())) return false;
    TcpTunnelConnector connector(
        Url::parse("tcp://127.0.0.1:" + std::to_string(*listener.local_url().port())).value());
    std::optional<TunnelResult<TunnelPtr>> dialled;
    std::thread dial([&] { dialled.emplace(run(client_io, connector.connect())); });
    auto accepted = run(server_io, listener.accept());
    dial.join();
    if (!accepted || !*dialled) return false;
    server = std::move(accepted).value();
    client = std::move(*dialled).value();
    stream = server->split().first;
    sink = client->split().second;
    return true;
  }
};

void tcp_tunnel(benchmark::State& state, Calls calls) {
  TunnelPair pair;
  if (!pair.open()) {
    state.SkipWithError("connect failed");
    return;
  }
  std::string payload(kPayload, 'x');
  ThreadUsage writer_usage, reader_usage;
  for (auto _ : state) {
    std::thread writer([&] { measure(writer_usage, [&] { run(pair.client_io, send_packets(*pair.sink, payload, calls)); }); });
    measure(reader_usage, [&] { run(pair.server_io, receive_packets(*pair.stream, calls)); });
    writer.join();
  }
  report(state, writer_usage, reader_usage);
}

void BM_TcpTunnel(benchmark::State& state) { tcp_tunnel(state, Calls::PlainFirst); }
void BM_TcpTunnelAwaitEach(benchmark::State& state) { tcp_tunnel(state, Calls::AwaitEach); }

struct PlainPair {
  asio::io_context io;
  asio::ip::tcp::socket client{io}, server{io};

  PlainPair() {
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    client.set_option(asio::ip::tcp::no_delay(true));
    server.set_option(asio::ip::tcp::no_delay(true));
  }
};

// The reference: the same bytes, written 64 frames per contiguous write and read in 64 KiB pieces.
void write_contiguous(asio::ip::tcp::socket& socket, const std::vector<std::uint8_t>& batch) {
  std::size_t left = kPackets * kFrame;
  while (left > 0) {
    std::size_t n = std::min(left, batch.size());
    asio::write(socket, asio::buffer(batch.data(), n));
    left -= n;
  }
}

void read_all(asio::ip::tcp::socket& socket) {
  std::vector<std::uint8_t> in(65536);
  std::size_t got = 0;
  while (got < kPackets * kFrame) got += socket.read_some(asio::buffer(in));
}

void BM_PlainTcpSocketPair(benchmark::State& state) {
  PlainPair pair;
  std::vector<std::uint8_t> batch(64 * kFrame, 'x');
  ThreadUsage writer_usage, reader_usage;
  for (auto _ : state) {
    std::thread writer([&] { measure(writer_usage, [&] { write_contiguous(pair.client, batch); }); });
    measure(reader_usage, [&] { read_all(pair.server); });
    writer.join();
  }
  report(state, writer_usage, reader_usage);
}

// The plain pair again, but each write is a vectored write of 64 separate frame buffers, as the tunnel's writer
// sends them: separates the cost of the system call's shape from the cost of our own code.
void BM_PlainTcpWritev64(benchmark::State& state) {
  PlainPair pair;
  std::vector<std::vector<std::uint8_t>> frames(64, std::vector<std::uint8_t>(kFrame, 'x'));
  std::vector<asio::const_buffer> bufs;
  for (auto& f : frames) bufs.emplace_back(asio::buffer(f));
  ThreadUsage writer_usage, reader_usage;
  for (auto _ : state) {
    std::thread writer([&] {
      measure(writer_usage, [&] {
        std::size_t left = kPackets;
        while (left > 0) {
          std::size_t n = std::min<std::size_t>(left, 64);
          asio::write(pair.client, std::span<const asio::const_buffer>(bufs.data(), n));
          left -= n;
        }
      });
    });
    measure(reader_usage, [&] { read_all(pair.server); });
    writer.join();
  }
  report(state, writer_usage, reader_usage);
}

// Halves mixed with plain sockets, to see which side of the tunnel limits the rate.
void BM_TunnelWriterPlainReader(benchmark::State& state) {
  asio::io_context io, client_io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  TcpTunnelConnector connector(
      Url::parse("tcp://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())).value());
  std::optional<TunnelResult<TunnelPtr>> client;
  std::thread dial([&] { client.emplace(run(client_io, connector.connect())); });
  asio::ip::tcp::socket server(io);
  acceptor.accept(server);
  dial.join();
  if (!*client) {
    state.SkipWithError("connect failed");
    return;
  }
  auto sink = client->value()->split().second;
  std::string payload(kPayload, 'x');
  ThreadUsage writer_usage, reader_usage;
  for (auto _ : state) {
    std::thread writer([&] {
      measure(writer_usage, [&] { run(client_io, send_packets(*sink, payload, Calls::PlainFirst)); });
    });
    measure(reader_usage, [&] { read_all(server); });
    writer.join();
  }
  report(state, writer_usage, reader_usage);
}

void BM_PlainWriterTunnelReader(benchmark::State& state) {
  asio::io_context server_io, io;
  TcpTunnelListener listener(Url::parse("tcp://127.0.0.1:0").value());
  if (!run(server_io, listener.listen())) {
    state.SkipWithError("listen failed");
    return;
  }
  asio::ip::tcp::socket client(io);
  std::thread dial([&] {
    client.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), *listener.local_url().port()));
  });
  auto server = run(server_io, listener.accept());
  dial.join();
  if (!server) {
    state.SkipWithError("accept failed");
    return;
  }
  client.set_option(asio::ip::tcp::no_delay(true));
  auto stream = (*server)->split().first;
  std::vector<std::uint8_t> batch(64 * kFrame, 0);
  for (std::size_t f = 0; f < 64; ++f) {
    std::uint32_t len = kFrame - 4;
    std::memcpy(batch.data() + f * kFrame, &len, 4);
  }
  ThreadUsage writer_usage, reader_usage;
  for (auto _ : state) {
    std::thread writer([&] { measure(writer_usage, [&] { write_contiguous(client, batch); }); });
    measure(reader_usage, [&] { run(server_io, receive_packets(*stream, Calls::PlainFirst)); });
    writer.join();
  }
  report(state, writer_usage, reader_usage);
}

}  // namespace

BENCHMARK(BM_TcpTunnel)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainTcpSocketPair)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpTunnelAwaitEach)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainTcpWritev64)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TunnelWriterPlainReader)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWriterTunnelReader)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  using velmora::bench_support::RatioReporter;
  const auto rate = [](const char* benchmark) { return Measure::counter_of(benchmark, "bytes_per_second"); };
  RatioReporter reporter;
  reporter.add_ratio("tcp tunnel / plain socket pair", rate("BM_TcpTunnel"), rate("BM_PlainTcpSocketPair"),
                     Goal::at_least(0.7));
  reporter.add_ratio("tcp tunnel awaiting every packet / plain socket pair", rate("BM_TcpTunnelAwaitEach"),
                     rate("BM_PlainTcpSocketPair"));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter, [&](RatioReporter& r) {
    std::printf("tcp tunnel %.0f MB/s, awaiting every packet %.0f MB/s, plain socket pair %.0f MB/s\n",
                r.value(rate("BM_TcpTunnel")).value_or(0) / 1e6,
                r.value(rate("BM_TcpTunnelAwaitEach")).value_or(0) / 1e6,
                r.value(rate("BM_PlainTcpSocketPair")).value_or(0) / 1e6);
  });
}
