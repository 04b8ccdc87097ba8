// One connection from a peer's stack through the TCP proxy (its stack, its relay, a kernel connection) to a kernel
// sink on loopback, with the proxy's stack buffers at 16 KiB and at 128 KiB: which one the proxy keeps.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <memory>
#include <stdexcept>
#include <vector>

#include "tarnwick/gateway/stack_tcp_proxy.hpp"
#include "velmora/async/task.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/log/log.hpp"
#include "velmora/testing/run_coro.hpp"

namespace {

namespace asio = boost::asio;
using namespace tarnwick::gateway;
using velmora::net::Ipv4Addr;

constexpr std::size_t kBytes = std::size_t{32} << 20;
constexpr std::size_t kChunk = 65536;
const Ipv4Addr kMapped{{10, 1, 2, 3}};

void run_through_proxy(benchmark::State& state, std::uint32_t buffer) {
  asio::io_context io;
  StackConfig peer_config;
  peer_config.address = asio::ip::make_address_v4("10.144.0.2");
  peer_config.tcp = {131070, 131070};
  auto peer = StackNet::create(peer_config);
  if (!peer) throw std::runtime_error(peer.error().message);
  StackTcpProxyConfig config;
  config.buffers = {buffer, buffer};
  config.is_local_virtual_ip = [](Ipv4Addr) { return false; };
  auto contains = [](Ipv4Addr dst) -> std::optional<Ipv4Addr> {
    if (dst == kMapped) return Ipv4Addr{{127, 0, 0, 1}};
    return std::nullopt;
  };
  auto started = velmora::testing::run_coro(
      io, StackTcpProxy::start(io.get_executor(), std::move(config), [] { return false; }, contains),
      {.after_done = velmora::testing::AfterDone::Stop});
  if (!started) throw std::runtime_error(started.error().message);
  auto proxy = std::move(started).value();
  auto to_proxy = velmora::async::spawn(io, [](std::shared_ptr<StackNet> from, std::shared_ptr<StackTcpProxy> to)
                                                -> asio::awaitable<void> {
    auto packets = from->take_packets();
    for (;;) {
      auto packet = co_await packets.recv();
      if (!packet) co_return;
      std::array<std::uint8_t, kPeerHeaderSize> header{};
      header[8] = 1;
      (void)to->offer_from_peer(header, packet.value());
      from->recycle(std::move(packet).value());
    }
  }(peer.value(), proxy));
  auto to_peer = velmora::async::spawn(io, [](std::shared_ptr<StackTcpProxy> from, std::shared_ptr<StackNet> to)
                                               -> asio::awaitable<void> {
    auto packets = from->take_packets();
    for (;;) {
      auto packet = co_await packets.recv();
      if (!packet) co_return;
      std::array<std::uint8_t, kPeerHeaderSize> header{};
      if (from->offer_to_peer(header, packet.value(), 1)) to->push_packet(packet.value());
      from->recycle(std::move(packet).value());
    }
  }(proxy, peer.value()));
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  for (auto _ : state) {
    bool done = false;
    auto body = [&]() -> asio::awaitable<void> {
      auto sink = [&]() -> asio::awaitable<void> {
        auto server = co_await acceptor.async_accept(asio::use_awaitable);
        std::vector<std::uint8_t> buffer_in(kChunk);
        std::size_t total = 0;
        while (total < kBytes) total += co_await server.async_read_some(asio::buffer(buffer_in), asio::use_awaitable);
        done = true;
      };
      auto reader = velmora::async::spawn(io, sink());
      auto stream = co_await peer.value()->tcp_connect(asio::ip::address_v4(kMapped.to_u32()), port);
      if (!stream) throw std::runtime_error("connect: " + stream.error().message);
      std::vector<std::uint8_t> chunk(kChunk, 0x5A);
      for (std::size_t sent = 0; sent < kBytes; sent += kChunk) {
        if (!co_await stream.value().write_all(chunk)) break;
      }
      co_await reader.join();
    };
    asio::co_spawn(io, body(), asio::detached);
    while (!done) io.run_one();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void BM_ProxyStackBuffers16K(benchmark::State& state) { run_through_proxy(state, 16384); }
void BM_ProxyStackBuffers128K(benchmark::State& state) { run_through_proxy(state, 131070); }

BENCHMARK(BM_ProxyStackBuffers16K)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_ProxyStackBuffers128K)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Each iteration ends its connection by dropping it; the proxy's lines about that are not the figures.
  velmora::log::set_fallback(velmora::log::Fallback::Discard);
  velmora::bench_support::RatioReporter reporter;
  using velmora::bench_support::Measure;
  // Above 1: the larger buffers are faster.
  reporter.add_ratio("TCP proxy, stack buffers 128 KiB / 16 KiB, 32 MiB on one connection",
                     Measure::time("BM_ProxyStackBuffers16K"), Measure::time("BM_ProxyStackBuffers128K"));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
