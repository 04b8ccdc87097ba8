// The IPC server against a single-threaded raw unix-socket server that moves the same bytes, in the same run:
//   requests per second over 8 connections ("_service" configuration reads, main-channel HasNoActiveConns): >= 0.5
//   connect, authorise, one request, close, per second:                                                     >= 0.3
// The server runs as the daemon runs it (its own single-threaded io_context); the clients are blocking sockets of
// this process, which the protected channel admits as root running the server's own executable.
#include <benchmark/benchmark.h>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "service/config/app_name.hpp"
#include "service/config/config.hpp"
#include "service/ipc/server.hpp"
#include "velmora/paths/platform_paths.hpp"
#include "service/transport/bytes_codec.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"

namespace {

namespace fs = std::filesystem;
using namespace service::ipc;

constexpr int kConnections = 8;
constexpr int kRequestsPerConnection = 200;

// Wraps one message in the codec's frame, header first. The string is built from pointer and
// length, so zero bytes in the header or payload are kept.
std::string framed(const std::string& text) {
  service::transport::ByteBuffer out;
  (void)service::transport::BytesCodec().encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), out);
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

// Returns a blocking socket that the caller must close. Every helper here aborts on failure,
// because a broken exchange would otherwise pass as a very fast one.
int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // snprintf bounds the copy and ends it with a zero byte, so a path too long for sun_path is cut
  // short instead of overrunning it.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  return fd;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A stream socket may take only part of the buffer, so the loop goes on from `done` until the
    // whole frame is out.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
}

void read_exact(int fd, std::size_t size) {
  char buffer[65536];
  while (size > 0) {
    // The cap keeps the read within this answer. An answer of 70000 bytes needs at least two
    // reads: up to 65536, then the rest. The content is dropped; only the count matters.
    const ssize_t n = ::read(fd, buffer, std::min(size, sizeof buffer));
    if (n <= 0) std::abort();
    size -= static_cast<std::size_t>(n);
  }
}

// One exchange shape: the request frame and the size of the answer frame the server gives.
struct Exchange {
  std::string request;
  // Must match what the server sends on every request: read_exact blocks if it is too large and
  // leaves bytes for the next exchange if it is too small.
  std::size_t answer = 0;
};

// The raw reference: one thread, epoll, every `request.size()` bytes read are answered with `answer` bytes.
class RawServer {
 public:
  // Binds and listens on the calling thread before run() starts, so clients can connect as soon as
  // the constructor returns; early ones wait in the backlog.
  RawServer(std::string path, Exchange exchange) : path_(std::move(path)), exchange_(std::move(exchange)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 1024) != 0) {
      std::abort();
    }
    thread_ = std::thread([this] { run(); });
  }
  const std::string& path() const { return path_; }

 private:
  void run() {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{EPOLLIN, {.fd = listener_}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listener_, &event);
    const std::string answer(exchange_.answer, 'x');
    std::map<int, std::size_t> pending;  // bytes of an incomplete request per connection
    epoll_event ready[64];
    for (;;) {
      const int n = ::epoll_wait(ep, ready, 64, -1);
      for (int i = 0; i < n; ++i) {
        const int fd = ready[i].data.fd;
        if (fd == listener_) {
          // Takes every waiting connection. The listener is non-blocking, so accept4 fails once
          // the queue is empty and ends the loop; a blocking one would stall the only thread here.
          for (int client; (client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            epoll_event e{EPOLLIN, {.fd = client}};
            ::epoll_ctl(ep, EPOLL_CTL_ADD, client, &e);
            pending[client] = 0;
          }
          continue;
        }
        char buffer[65536];
        // One read per event is enough: epoll is level-triggered here, so bytes left in the socket
        // are reported again by the next epoll_wait.
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) {
          ::close(fd);
          pending.erase(fd);
          continue;
        }
        std::size_t& have = pending[fd];
        have += static_cast<std::size_t>(got);
        // A read need not end at a request boundary. With 10-byte requests and 25 bytes pending,
        // two answers go out and 5 bytes stay counted for later. The request must not be empty, or
        // this loop would never end.
        while (have >= exchange_.request.size()) {
          have -= exchange_.request.size();
          // Accepted sockets are blocking, so this may wait for the client to read. The clients
          // here read each answer before sending again, which keeps the wait short.
          write_all(fd, answer);
        }
      }
    }
  }

  std::string path_;
  Exchange exchange_;
  int listener_ = -1;
  // run() never returns, so this thread can't be joined, and destroying a RawServer would
  // terminate the process. The objects live in the static Setup, which main leaves undestroyed
  // through _Exit.
  std::thread thread_;
};

struct Setup {
  fs::path dir;
  std::string service_socket;
  std::string main_socket;
  Exchange sync_read;
  Exchange has_no_active;
  std::unique_ptr<RawServer> raw_sync;
  std::unique_ptr<RawServer> raw_has;
};

// Shared by main and the benchmark functions. start_servers() must fill it first, since the raw
// servers are null until then.
Setup& setup() {
  static Setup s;
  return s;
}

// The answer's frame size, as the server sends it.
std::size_t answer_size(const std::string& path, const std::string& request) {
  const int fd = connect_to(path);
  write_all(fd, request);
  unsigned char first = 0;
  if (::read(fd, &first, 1) != 1) std::abort();
  // The low two bits of the first byte give the number of further header bytes; the rest,
  // little-endian, is the payload length times four. Header bytes 0x91 0x01 give two header bytes
  // and value 0x0191 = 401, so the payload is 401 >> 2 = 100 and the frame 102 bytes.
  const std::size_t header = (first & 3u) + 1;
  std::uint32_t value = first;
  for (std::size_t i = 1; i < header; ++i) {
    unsigned char byte = 0;
    if (::read(fd, &byte, 1) != 1) std::abort();
    value |= static_cast<std::uint32_t>(byte) << (8 * i);
  }
  ::close(fd);
  return header + (value >> 2);
}

void start_servers() {
  Setup& s = setup();
  char pattern[] = "/tmp/service-bench-XXXXXX";
  // mkdtemp writes the chosen name into its argument, which is why `pattern` is a writable array.
  s.dir = ::mkdtemp(pattern);
  fs::create_directories(s.dir / "root/tmp");
  ::setenv("HOME", (s.dir / "home").c_str(), 1);
  // Set before the socket paths are computed and the server threads start, so that servers and
  // clients work under the same temporary root.
  velmora::paths::PlatformPaths::set_current(
      std::make_shared<const velmora::paths::PlatformPaths>(s.dir / "root"));
  service::config::set_product_app_name();
  s.service_socket = service::config::Config::ipc_path("_service").string();
  s.main_socket = service::config::Config::ipc_path("").string();
  for (const char* postfix : {"_service", ""}) {
    std::thread([postfix] {
      static RequestDispatcher dispatcher;  // one per server thread; they only read process-wide state here
      (void)start_ipc_server(postfix, dispatcher);
    }).detach();
  }
  // connect_to aborts when nobody listens, so both servers must have written their pid files
  // before the first probe below.
  for (const auto& path : {s.service_socket, s.main_socket}) {
    while (!fs::exists(path + ".pid")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  s.sync_read.request = framed(write_data(Data(data::SyncConfig{})));
  s.sync_read.answer = answer_size(s.service_socket, s.sync_read.request);
  s.has_no_active.request = framed(write_data(Data(data::HasNoActiveConns{})));
  s.has_no_active.answer = answer_size(s.main_socket, s.has_no_active.request);
  // RawServer keeps its own copy of the exchange, so the answer size has to be measured before
  // this point.
  s.raw_sync = std::make_unique<RawServer>((s.dir / "raw-sync").string(), s.sync_read);
  s.raw_has = std::make_unique<RawServer>((s.dir / "raw-has").string(), s.has_no_active);
}

// kConnections threads, each on its own connection, kRequestsPerConnection requests one after another.
void concurrent_requests(benchmark::State& state, const std::string& path, const Exchange& exchange) {
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int c = 0; c < kConnections; ++c) {
      // Capturing by reference is sound because all clients are joined before the iteration ends.
      clients.emplace_back([&] {
        const int fd = connect_to(path);
        for (int i = 0; i < kRequestsPerConnection; ++i) {
          write_all(fd, exchange.request);
          read_exact(fd, exchange.answer);
        }
        ::close(fd);
      });
    }
    for (auto& client : clients) client.join();
  }
  // Each iteration counts 8 * 200 = 1600 requests. Starting the threads and connecting are timed
  // too, equally for both servers.
  state.SetItemsProcessed(state.iterations() * kConnections * kRequestsPerConnection);
}

void connect_request_close(benchmark::State& state, const std::string& path, const Exchange& exchange) {
  for (auto _ : state) {
    const int fd = connect_to(path);
    write_all(fd, exchange.request);
    read_exact(fd, exchange.answer);
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}

void ServiceConfigReads8(benchmark::State& state) {
  concurrent_requests(state, setup().service_socket, setup().sync_read);
}
void RawConfigReadBytes8(benchmark::State& state) {
  concurrent_requests(state, setup().raw_sync->path(), setup().sync_read);
}
void MainChannelHasNoActiveConns8(benchmark::State& state) {
  concurrent_requests(state, setup().main_socket, setup().has_no_active);
}
void RawHasNoActiveConnsBytes8(benchmark::State& state) {
  concurrent_requests(state, setup().raw_has->path(), setup().has_no_active);
}
void ServiceConnectAuthoriseRequestClose(benchmark::State& state) {
  connect_request_close(state, setup().service_socket, setup().sync_read);
}
void RawConnectPingPongClose(benchmark::State& state) {
  connect_request_close(state, setup().raw_sync->path(), setup().sync_read);
}

// The work happens on other threads or in blocked waits, so rates must come from wall-clock time;
// this thread's CPU time would make them far too high.
BENCHMARK(ServiceConfigReads8)->UseRealTime();
BENCHMARK(RawConfigReadBytes8)->UseRealTime();
BENCHMARK(MainChannelHasNoActiveConns8)->UseRealTime();
BENCHMARK(RawHasNoActiveConnsBytes8)->UseRealTime();
BENCHMARK(ServiceConnectAuthoriseRequestClose)->UseRealTime();
BENCHMARK(RawConnectPingPongClose)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  start_servers();
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  // The measures are looked up by benchmark name, so these strings must follow any renaming of the
  // functions. 60000 requests per second against 100000 raw gives 0.6, which meets the goal of
  // 0.5.
  reporter.add_ratio("_service config reads x8 / raw unix server, requests per second",
                     Measure::counter_of("ServiceConfigReads8", "items_per_second"),
                     Measure::counter_of("RawConfigReadBytes8", "items_per_second"), Goal::at_least(0.5));
  reporter.add_ratio("main channel HasNoActiveConns x8 / raw unix server, requests per second",
                     Measure::counter_of("MainChannelHasNoActiveConns8", "items_per_second"),
                     Measure::counter_of("RawHasNoActiveConnsBytes8", "items_per_second"), Goal::at_least(0.5));
  reporter.add_ratio("connect+authorise+request+close / raw connect+ping-pong+close, per second",
                     Measure::counter_of("ServiceConnectAuthoriseRequestClose", "items_per_second"),
                     Measure::counter_of("RawConnectPingPongClose", "items_per_second"), Goal::at_least(0.3));
  const int status = velmora::bench_support::run_benchmarks(argc, argv, reporter);
  // With an error_code, a failed removal does not throw, and the benchmark status still becomes
  // the exit code.
  std::error_code ec;
  std::filesystem::remove_all(setup().dir, ec);
  // The servers run for ever on their threads: end without waiting for them.
  std::_Exit(status);
}
