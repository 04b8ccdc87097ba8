// The port mapping in a NatLab whose router runs Debian's miniupnpd, each figure against a reference of the same
// run: resolve_udp_public_addr (search, any-port mapping, STUN) against python3-miniupnpc doing the same requests
// with one STUN request from Python; the call behind a router without any gateway daemon against the UPnP search
// alone; one NAT-PMP exchange against a plain sendto/recv of the same 12 bytes to the same daemon.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "../tests/miniupnpd_lab.hpp"
#include "../tests/upnp_test_support.hpp"
#include "tarnwick/upnp/natpmp_client.hpp"
#include "tarnwick/upnp/port_mapping.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"

namespace {
namespace asio = boost::asio;
using asio::ip::udp;
using namespace tarnwick::upnp;
namespace support = tarnwick::upnp::testing;

support::MiniupnpdLab* lab = nullptr;

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  auto body = [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); };
  asio::co_spawn(io, body(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.restart();
  while (!out) {
    if (io.run_one() == 0) io.restart();
  }
  return std::move(*out);
}

std::string gateway_of(const velmora::testing::LabHost& host) {
  return host.address.substr(0, host.address.rfind('.')) + ".1";
}

void ResolveWithMiniupnpd(benchmark::State& state) {
  lab->host().ns.enter();
  asio::io_context io;
  auto loaded = tarnwick::config::TomlConfigLoader::new_from_str("");
  auto ctx = tarnwick::global_ctx::GlobalCtx::create(loaded.value());
  ctx->get_stun_info_collector()->set_stun_servers(std::vector<std::string>{lab->stun_servers().front()});
  for (auto _ : state) {
    auto socket = std::make_shared<udp::socket>(io, udp::endpoint(udp::v4(), 0));
    const auto listener = support::url("udp://0.0.0.0:" + std::to_string(socket->local_endpoint().port()));
    auto resolved = run_on(io, resolve_udp_public_addr(ctx, listener, socket));
    if (!resolved || !resolved->second) {
      state.SkipWithError(resolved ? "no mapping" : resolved.error().debug_text().c_str());
      break;
    }
    state.PauseTiming();
    const auto external = resolved->second->gateway_external_port();
    resolved->second->release();
    // The renewal task deletes the mapping; let it finish before the next round.
    while (lab->has_dnat(external)) io.run_for(std::chrono::milliseconds(5));
    io.run_for(std::chrono::milliseconds(5));
    state.ResumeTiming();
  }
}

void ResolveWithoutGateway(benchmark::State& state) {
  lab->bare().ns.enter();
  asio::io_context io;
  auto ctx = support::make_ctx(std::make_shared<support::FixedStunCollector>(udp::endpoint(udp::v4(), 1)),
                               velmora::async::real_clock());
  for (auto _ : state) {
    auto socket = std::make_shared<udp::socket>(io, udp::endpoint(udp::v4(), 0));
    auto resolved = run_on(io, resolve_udp_public_addr(ctx, support::url("udp://0.0.0.0:40000"), socket));
    if (!resolved || resolved->second) state.SkipWithError("unexpected outcome without a gateway");
  }
}

void SearchAlone(benchmark::State& state) {
  lab->bare().ns.enter();
  asio::io_context io;
  for (auto _ : state) {
    auto found = run_on(io, search_igd_gateway());
    if (found) state.SkipWithError("a gateway answered behind the bare router");
  }
}

void NatPmpExchange(benchmark::State& state) {
  lab->host().ns.enter();
  asio::io_context io;
  const auto gateway = asio::ip::make_address_v4(gateway_of(lab->host()));
  for (auto _ : state) {
    auto granted = run_on(io, request_natpmp_udp_mapping(velmora::async::real_clock(), gateway, 300, 42000, 42000));
    if (!granted) state.SkipWithError(granted.error().debug_text().c_str());
  }
}

void PlainNatPmpExchange(benchmark::State& state) {
  lab->host().ns.enter();
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(kNatPmpPort);
  server.sin_addr.s_addr = htonl(asio::ip::make_address_v4(gateway_of(lab->host())).to_uint());
  const auto request = encode_udp_mapping_request(42000, 42000, 300);
  std::uint8_t answer[64];
  for (auto _ : state) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    ::send(fd, request.data(), request.size(), 0);
    if (::recv(fd, answer, sizeof answer, 0) < 16) state.SkipWithError("no answer");
    ::close(fd);
  }
}

BENCHMARK(ResolveWithMiniupnpd)->UseRealTime()->Iterations(20);
BENCHMARK(ResolveWithoutGateway)->UseRealTime()->Iterations(3);
BENCHMARK(SearchAlone)->UseRealTime()->Iterations(3);
BENCHMARK(NatPmpExchange)->UseRealTime();
BENCHMARK(PlainNatPmpExchange)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  support::MiniupnpdLab the_lab(true);
  lab = &the_lab;
  velmora::bench_support::RatioReporter reporter;
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  reporter.add_ratio("resolve_udp_public_addr with miniupnpd / python3-miniupnpc search, any-port and stun",
                     Measure::time("ResolveWithMiniupnpd"), Measure::figure("python reference"), Goal::at_most(1.1));
  reporter.add_ratio("no gateway / upnp search alone", Measure::time("ResolveWithoutGateway"),
                     Measure::time("SearchAlone"), Goal::at_most(1.1));
  reporter.add_ratio("nat-pmp exchange / plain sendto and recv of the 12 bytes", Measure::time("NatPmpExchange"),
                     Measure::time("PlainNatPmpExchange"), Goal::at_most(1.3));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter, [&](velmora::bench_support::RatioReporter& r) {
    const auto out = the_lab.host().ns.run({"/usr/bin/python3", VELMORA_UPNP_IGD_REFERENCE, "--stun",
                                            the_lab.stun_servers().front(), "--iterations", "20"});
    if (out.exit_code == 0) r.set_figure("python reference", std::stod(out.out));
  });
}
