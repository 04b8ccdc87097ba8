// IPC round trip of a small `Data` message (write, frame, send, receive, decode) against a plain unix-socket
// ping-pong of the same bytes in the same run (goal: at most 2x the reference's time).
//
// Both talk to the same peer thread, which echoes whatever bytes arrive.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "service/ipc/ipc_connection.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"

namespace {

using namespace service::ipc;

const Data kMessage = data::HasNoActiveConns{true};

// A socket pair whose far end a thread echoes until it closes.
struct EchoPair {
  int near_fd = -1;
  std::thread echo;
  EchoPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    near_fd = fds[0];
    int far_fd = fds[1];
    echo = std::thread([far_fd] {
      char buf[4096];
      for (;;) {
        ssize_t n = read(far_fd, buf, sizeof buf);
        if (n <= 0) break;
        ssize_t off = 0;
        while (off < n) {
          ssize_t w = write(far_fd, buf + off, static_cast<size_t>(n - off));
          if (w <= 0) break;
          off += w;
        }
      }
      close(far_fd);
    });
  }
  ~EchoPair() { echo.join(); }
};

std::string framed(const std::string& text) {
  service::transport::ByteBuffer out;
  (void)service::transport::BytesCodec().encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), out);
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

void PlainSocketPingPong(benchmark::State& state) {
  EchoPair pair;
  std::string bytes = framed(write_data(kMessage));
  std::string back(bytes.size(), '\0');
  for (auto _ : state) {
    if (write(pair.near_fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    size_t got = 0;
    while (got < back.size()) {
      ssize_t n = read(pair.near_fd, back.data() + got, back.size() - got);
      if (n <= 0) std::abort();
      got += static_cast<size_t>(n);
    }
  }
  close(pair.near_fd);
}

void IpcDataRoundTrip(benchmark::State& state) {
  EchoPair pair;
  boost::asio::io_context io;
  IpcConnection connection(UnixSocket(io, boost::asio::local::stream_protocol(), pair.near_fd));
  bool ok = true;
  for (auto _ : state) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto sent = co_await ipc_connection_send(connection, kMessage);
          auto answer = co_await ipc_connection_next(connection);
          ok = ok && sent && answer && answer->has_value();
        },
        boost::asio::detached);
    io.restart();
    io.run();
  }
  if (!ok) state.SkipWithError("round trip failed");
  connection.socket().close();
}

BENCHMARK(PlainSocketPingPong);
BENCHMARK(IpcDataRoundTrip);

}  // namespace

int main(int argc, char** argv) {
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  reporter.add_ratio("IPC round trip / plain ping-pong", Measure::time("IpcDataRoundTrip"),
                     Measure::time("PlainSocketPingPong"), Goal::at_most(2.0));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
