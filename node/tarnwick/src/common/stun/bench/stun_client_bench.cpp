// The STUN clients against Debian's coturn on the loopback of a namespace of the benchmark, each against a plain
// exchange of the same bytes in the same run: one binding request through a hub, nine clients of one hub at once
// (the detection's shape) against nine sockets, one TCP request against a plain connect, write and read; and
// get_stun_info read by eight threads against one while the collector's loops run, and that scaling against the
// scaling of a reader that shares nothing, measured in the same run.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tarnwick/stun/stun_codec.hpp"
#include "tarnwick/stun_client/stun_info_collector.hpp"
#include "tarnwick/stun_client/tcp_stun_client.hpp"
#include "tarnwick/stun_client/udp_stun_client.hpp"
#include "velmora/base/byte_order.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace {
namespace asio = boost::asio;
using namespace tarnwick::stun_client;

const SocketAddr kServer(asio::ip::make_address("127.0.0.1"), 3478);

// Runs `op` on `io` until it finished (the hub's listener keeps the context busy for good).
template <class T>
asio::awaitable<void> store_into(std::optional<T>& out, asio::awaitable<T> op) {
  out = co_await std::move(op);
}

// Runs a benchmark's whole loop as one coroutine on `io`, as a caller of the client runs its requests: a
// coroutine started for each request would add its start to every measured request and to none of the plain ones.
template <class Body>
void run_loop_on(asio::io_context& io, Body body) {
  bool done = false;
  asio::co_spawn(io, body(), [&done](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  while (!done) io.run_one();
}

std::vector<std::uint8_t> request_bytes(std::uint32_t number) {
  tarnwick::stun::StunMessage m;
  m.transaction_id = udp_transaction_id(number);
  m.add(tarnwick::stun::ChangeRequest{false, false});
  return *tarnwick::stun::encode_stun_message(m);
}

int plain_udp_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
  return fd;
}

sockaddr_in server_sockaddr() {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(3478);
  s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return s;
}

void HubBindRequest(benchmark::State& state) {
  asio::io_context io;
  auto socket = std::make_shared<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
  StunSocketHub hub(socket, velmora::async::real_clock());
  auto client = hub.new_client(kServer);
  run_loop_on(io, [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto got = co_await client.bind_request(false, false);
      if (!got) state.SkipWithError(got.error().debug().c_str());
    }
  });
}

// The same two requests and one answer read, with sendto and recvfrom.
void PlainRequest(benchmark::State& state) {
  const int fd = plain_udp_socket();
  const auto server = server_sockaddr();
  std::uint8_t answer[1620];
  std::uint32_t number = 1;
  for (auto _ : state) {
    for (int copy = 0; copy < 2; ++copy) {
      const auto bytes = request_bytes(number++);
      ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    }
    // Up to the answer to one of this round's copies: the other copy's answer of the round before is passed over.
    while (::recvfrom(fd, answer, sizeof answer, 0, nullptr, nullptr) >= 20) {
      const std::uint32_t got = velmora::load_le32(answer + 16);
      if (got == number - 1 || got == number - 2) break;
    }
  }
  ::close(fd);
}

void NineClientsOneHub(benchmark::State& state) {
  asio::io_context io;
  auto socket = std::make_shared<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
  StunSocketHub hub(socket, velmora::async::real_clock());
  std::vector<std::shared_ptr<StunClient>> clients;
  for (int i = 0; i < 9; ++i) clients.push_back(std::make_shared<StunClient>(hub.new_client(kServer)));
  for (auto _ : state) {
    std::vector<std::optional<velmora::Result<BindRequestResponse, tarnwick::common::CommonError>>> outs(9);
    for (std::size_t i = 0; i < clients.size(); ++i) {
      asio::co_spawn(io, store_into(outs[i], clients[i]->bind_request(false, false)), asio::detached);
    }
    while (!std::all_of(outs.begin(), outs.end(), [](const auto& o) { return o.has_value(); })) io.run_one();
  }
}

void NinePlainSockets(benchmark::State& state) {
  std::vector<int> fds;
  for (int i = 0; i < 9; ++i) fds.push_back(plain_udp_socket());
  const auto server = server_sockaddr();
  std::uint8_t answer[1620];
  std::uint32_t number = 1;
  for (auto _ : state) {
    for (int fd : fds) {
      for (int copy = 0; copy < 2; ++copy) {
        const auto bytes = request_bytes(number++);
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
      }
    }
    // Each socket up to the answer to one of its own two copies of this round.
    std::uint32_t first = number - 18;
    for (int fd : fds) {
      while (::recvfrom(fd, answer, sizeof answer, 0, nullptr, nullptr) >= 20) {
        const std::uint32_t got = velmora::load_le32(answer + 16);
        if (got == first || got == first + 1) break;
      }
      first += 2;
    }
  }
  for (int fd : fds) ::close(fd);
}

void TcpBindRequest(benchmark::State& state) {
  asio::io_context io;
  run_loop_on(io, [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      TcpStunClient client{kServer};
      auto got = co_await client.bind_request(io.get_executor(), velmora::async::real_clock());
      if (!got) state.SkipWithError(got.error().debug().c_str());
    }
  });
}

void PlainTcpExchange(benchmark::State& state) {
  const auto server = server_sockaddr();
  tarnwick::stun::StunMessage m;
  m.transaction_id = udp_transaction_id(7);
  const auto bytes = *tarnwick::stun::encode_stun_message(m);
  std::uint8_t answer[4096];
  for (auto _ : state) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    const linger off{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    ::write(fd, bytes.data(), bytes.size());
    std::size_t have = 0;
    while (have < 20) have += static_cast<std::size_t>(std::max<ssize_t>(1, ::read(fd, answer + have, 20 - have)));
    const std::size_t body = (std::size_t(answer[2]) << 8) | answer[3];
    while (have < 20 + body) have += static_cast<std::size_t>(std::max<ssize_t>(1, ::read(fd, answer + have, 20 + body - have)));
    ::close(fd);
  }
}

// The same exchange as PlainTcpExchange by an asynchronous caller on an event loop: Asio's coroutine forms on one
// io_context, no time limits. What any client on an event loop pays beyond the blocking calls (the descriptor's
// registration and removal, a wait in epoll for the connection and for the answer) is in both this and ours.
void AsioTcpExchange(benchmark::State& state) {
  asio::io_context io;
  tarnwick::stun::StunMessage m;
  m.transaction_id = udp_transaction_id(7);
  const auto bytes = *tarnwick::stun::encode_stun_message(m);
  const asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), 3478);
  run_loop_on(io, [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> answer(4096);
    for (auto _ : state) {
      asio::ip::tcp::socket socket(io);
      co_await socket.async_connect(server, asio::use_awaitable);
      socket.set_option(asio::socket_base::linger(true, 0));
      co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
      std::size_t have = co_await asio::async_read(socket, asio::buffer(answer), asio::transfer_at_least(20),
                                                   asio::use_awaitable);
      const std::size_t whole = 20 + ((std::size_t(answer[2]) << 8) | answer[3]);
      if (have < whole) {
        co_await asio::async_read(socket, asio::buffer(answer.data() + have, whole - have), asio::use_awaitable);
      }
    }
  });
}

std::shared_ptr<StunInfoCollector> g_collector;

void GetStunInfo(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_collector->get_stun_info());
  state.SetItemsProcessed(state.iterations());
}

// The reference reader: a copy of a StunInfo each thread owns, sharing nothing with any other thread. Its rate on
// eight threads against one is what this machine gives eight readers at the time of the run (a loaded machine
// gives eight threads fewer than eight free cores); get_stun_info's own scaling is held against it.
void CopyOwnStunInfo(benchmark::State& state) {
  thread_local const ::common::StunInfo own = g_collector->get_stun_info();
  for (auto _ : state) {
    ::common::StunInfo copy = own;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(HubBindRequest)->UseRealTime();
BENCHMARK(PlainRequest)->UseRealTime();
BENCHMARK(NineClientsOneHub)->UseRealTime();
BENCHMARK(NinePlainSockets)->UseRealTime();
BENCHMARK(TcpBindRequest)->UseRealTime();
BENCHMARK(PlainTcpExchange)->UseRealTime();
BENCHMARK(AsioTcpExchange)->UseRealTime();
BENCHMARK(GetStunInfo)->Threads(1)->UseRealTime();
BENCHMARK(GetStunInfo)->Threads(8)->UseRealTime();
BENCHMARK(CopyOwnStunInfo)->Threads(1)->UseRealTime();
BENCHMARK(CopyOwnStunInfo)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  velmora::testing::NetLab lab;
  auto& ns = lab.add_namespace("scb");
  velmora::testing::TempDir dir;
  velmora::testing::BackgroundProcess coturn(ns.wrap(
      {"turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls", "-L", "127.0.0.1", "-L", "127.0.0.2",
       "--listening-port", "3478", "--alt-listening-port", "3479", "--relay-threads", "1", "--no-stdout-log",
       "--log-file=" + (dir / "turn.log").string(), "--simple-log", "--pidfile=" + (dir / "turn.pid").string()}));
  ns.wait_listening(3478, velmora::testing::NetNs::Transport::Udp, "coturn (turnserver)");
  ns.wait_listening(3478, velmora::testing::NetNs::Transport::Tcp, "coturn over TCP");
  ns.enter();

  // The collector's loops write its results on a thread of their own while the readers read.
  asio::io_context loops;
  auto work = asio::make_work_guard(loops);
  g_collector = std::make_shared<StunInfoCollector>(std::vector<std::string>{"127.0.0.1:3478"},
                                                    std::vector<std::string>{"127.0.0.1:3478"},
                                                    std::vector<std::string>{}, loops.get_executor());
  std::thread loop_thread([&] { loops.run(); });
  (void)g_collector->get_stun_info();

  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  reporter.add_ratio("udp bind_request via a hub / plain sendto and recvfrom", Measure::time("HubBindRequest"),
                     Measure::time("PlainRequest"), Goal::at_most(1.5));
  reporter.add_ratio("nine clients of one hub / nine plain sockets", Measure::time("NineClientsOneHub"),
                     Measure::time("NinePlainSockets"), Goal::at_most(1.5));
  reporter.add_ratio("tcp bind_request / plain connect, write and read", Measure::time("TcpBindRequest"),
                     Measure::time("PlainTcpExchange"), Goal::at_most(1.2));
  reporter.add_ratio("tcp bind_request / the same exchange by Asio's coroutines", Measure::time("TcpBindRequest"),
                     Measure::time("AsioTcpExchange"), Goal::at_most(1.2));
  reporter.add_ratio("Asio's coroutines / plain connect, write and read (an event loop's own cost)",
                     Measure::time("AsioTcpExchange"), Measure::time("PlainTcpExchange"));
  reporter.add_ratio("get_stun_info on eight threads / one thread (rate)",
                     Measure::counter_of("GetStunInfo/real_time/threads:8", "items_per_second"),
                     Measure::counter_of("GetStunInfo/real_time/threads:1", "items_per_second"), Goal::at_least(6.0));
  reporter.add_ratio("copy of a thread's own StunInfo on eight threads / one thread (rate; the machine's ceiling)",
                     Measure::counter_of("CopyOwnStunInfo/real_time/threads:8", "items_per_second"),
                     Measure::counter_of("CopyOwnStunInfo/real_time/threads:1", "items_per_second"));
  reporter.add_ratio("get_stun_info scaling / the ceiling's scaling", Measure::figure("get_stun_info scaling"),
                     Measure::figure("ceiling scaling"), Goal::at_least(0.75));
  const int rc = velmora::bench_support::run_benchmarks(argc, argv, reporter, [](auto& r) {
    const auto rate = [&](const char* name) {
      return r.value(Measure::counter_of(name, "items_per_second"));
    };
    const auto ours8 = rate("GetStunInfo/real_time/threads:8"), ours1 = rate("GetStunInfo/real_time/threads:1");
    const auto own8 = rate("CopyOwnStunInfo/real_time/threads:8"), own1 = rate("CopyOwnStunInfo/real_time/threads:1");
    if (ours8 && ours1 && *ours1 > 0) r.set_figure("get_stun_info scaling", *ours8 / *ours1);
    if (own8 && own1 && *own1 > 0) r.set_figure("ceiling scaling", *own8 / *own1);
  });
  g_collector->stop_tasks();
  g_collector.reset();
  work.reset();
  loops.stop();
  loop_thread.join();
  return rc;
}
