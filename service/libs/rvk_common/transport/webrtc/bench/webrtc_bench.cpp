// Our WebRTC stream between two namespaces joined by a veth, against a plain UDP socket pair on the same veth:
//
//   - throughput: 60,000-byte messages against the same bytes as 1,200-byte datagrams. Both sides run the same
//     window: each 60,000 bytes are acknowledged by one byte, and a sender keeps at most 16 such batches
//     unacknowledged (UDP has no flow control of its own, and a lost datagram would stall the reference; 960 KB
//     stay well inside both sides' 4 MiB socket buffers).
//   - round trip: a 1-byte ping-pong against a UDP ping-pong of the same byte; median and p99 of the samples, once
//     one after the other and once in alternating blocks of 500 round trips each.
//
// The stack's threads live in the namespace of the process's first WebRTC use (a set-up from another one is
// refused), so the answering peer is this program again ("--peer DIR"), started inside the second namespace. Needs root for the namespaces; without it the
// run fails with the reason.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "../tests/netns_support.hpp"
#include "service/webrtc/setup.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using velmora::bench_support::Goal;
using velmora::bench_support::Measure;
using service::webrtc::WebRtcStream;
using service::webrtc::netns_peers::no_public_servers;
using service::webrtc::netns_peers::wait_for_file;
using service::webrtc::netns_peers::write_file;
namespace netns_peers = service::webrtc::netns_peers;

constexpr const char* kOursAddress = "10.77.9.1";
constexpr const char* kPeerAddress = "10.77.9.2";
constexpr std::uint16_t kUdpEchoPort = 47001;
constexpr std::uint16_t kUdpSinkPort = 47002;
constexpr std::size_t kMessageBytes = 60'000;
constexpr std::size_t kDatagramBytes = 1'200;
constexpr std::size_t kDatagramsPerBatch = kMessageBytes / kDatagramBytes;
constexpr int kWindowBatches = 16;

const velmora::testing::RunOptions kStop{.limit = 120s, .after_done = velmora::testing::AfterDone::Stop};

sockaddr_in address_of(const char* ip, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, ip, &address.sin_addr) != 1) throw std::runtime_error("bad address");
  return address;
}

struct UdpSocket {
  int fd = -1;
  explicit UdpSocket(std::uint16_t port = 0, const char* ip = nullptr) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // The same receive room as the stack's SCTP association.
    const int room = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    if (ip != nullptr) {
      const sockaddr_in address = address_of(ip, port);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
      }
    }
  }
  ~UdpSocket() {
    if (fd >= 0) ::close(fd);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  void connect_to(const char* ip, std::uint16_t port) const {
    const sockaddr_in address = address_of(ip, port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
  }
  // Waits up to `limit` for a datagram; false when none came (a lost datagram on the reference path).
  bool receive(std::uint8_t* buffer, std::size_t size, std::chrono::milliseconds limit) const {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(limit.count())) != 1) return false;
    return ::recv(fd, buffer, size, 0) >= 0;
  }
};

// Our candidates are trickled, not part of the description: each side carries them to the other through files.
void exchange_candidates(boost::asio::io_context& io, WebRtcStream& stream, const std::filesystem::path& mine,
                         const std::filesystem::path& theirs) {
  auto exchanged = velmora::testing::run_coro(io, netns_peers::exchange_candidates(stream, mine, theirs), kStop);
  if (!exchanged) throw std::runtime_error("candidates not exchanged: " + exchanged.error().message);
}

// ---- the answering peer (second namespace) ----

// Answers every datagram on the echo port with itself, and every 50th datagram on the sink port with one byte.
void run_udp_peer(const std::atomic<bool>& stop) {
  UdpSocket echo(kUdpEchoPort, kPeerAddress);
  UdpSocket sink(kUdpSinkPort, kPeerAddress);
  std::vector<std::uint8_t> buffer(65'536);
  std::size_t sunk = 0;
  pollfd waiting[2] = {{echo.fd, POLLIN, 0}, {sink.fd, POLLIN, 0}};
  while (!stop.load()) {
    if (::poll(waiting, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if ((waiting[i].revents & POLLIN) == 0) continue;
      sockaddr_in from{};
      socklen_t from_size = sizeof from;
      const ssize_t got = ::recvfrom(waiting[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &from_size);
      if (got < 0) continue;
      if (i == 0) {
        ::sendto(echo.fd, buffer.data(), static_cast<std::size_t>(got), 0, reinterpret_cast<sockaddr*>(&from),
                 from_size);
      } else if (++sunk % kDatagramsPerBatch == 0) {
        ::sendto(sink.fd, buffer.data(), 1, 0, reinterpret_cast<sockaddr*>(&from), from_size);
      }
    }
  }
}

// Answers every message with its first byte: the echo of a ping, the acknowledgement of a 60,000-byte message.
awaitable<void> answer_messages(WebRtcStream& stream) {
  for (;;) {
    auto message = co_await stream.next();
    if (!message || !message->has_value() || (*message)->empty()) co_return;
    const std::uint8_t first = (**message)[0];
    auto sent = co_await stream.send(std::span<const std::uint8_t>(&first, 1));
    if (!sent) co_return;
  }
}

int run_peer(const std::filesystem::path& dir) {
  std::atomic<bool> stop{false};
  std::thread udp([&] {
    try {
      run_udp_peer(stop);
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "peer UDP: %s\n", failure.what());
    }
  });
  int status = 0;
  try {
    boost::asio::io_context io;
    auto made = velmora::testing::run_coro(
        io, service::webrtc::webrtc_stream_on_io_runtime(wait_for_file(dir / "offer"), 0, false, no_public_servers()),
        kStop);
    if (!made) throw std::runtime_error("answer: " + made.error().message);
    WebRtcStream stream = std::move(*made);
    write_file(dir / "answer", stream.local_endpoint());
    exchange_candidates(io, stream, dir / "answer.candidates", dir / "offer.candidates");
    velmora::testing::run_coro(io, answer_messages(stream), {.limit = 600s, .after_done = velmora::testing::AfterDone::Stop});
    (void)velmora::testing::run_coro(io, stream.peer_connection()->close(), kStop);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "peer: %s\n", failure.what());
    status = 1;
  }
  stop.store(true);
  udp.join();
  return status;
}

// ---- the measuring side (first namespace) ----

struct Ours {
  boost::asio::io_context io;
  std::optional<WebRtcStream> stream;
  pid_t peer_pid = -1;
};
Ours* ours = nullptr;

// Every thread of this process and of the peer on the processor the calling thread runs on, for as long as it
// lives; each thread gets its own mask back afterwards. On a machine with idle processors the scheduler puts the
// UDP ping-pong's two threads (one per process) on one processor once it sees them wake each other, while the
// stream's hops (the network thread, the reader, the I/O threads) keep landing on processors that sleep deeply in
// between: the same pinning for both ping-pongs compares the two paths rather than the scheduler's luck with them.
class PinnedToOneCpu {
 public:
  explicit PinnedToOneCpu(std::initializer_list<pid_t> processes) {
    const int cpu = ::sched_getcpu();
    if (cpu < 0) throw std::runtime_error(std::string("sched_getcpu: ") + std::strerror(errno));
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    for (pid_t process : processes) {
      for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(process) + "/task")) {
        const pid_t thread = static_cast<pid_t>(std::stoi(entry.path().filename().string()));
        cpu_set_t before;
        if (::sched_getaffinity(thread, sizeof before, &before) != 0) continue;  // the thread has ended
        if (::sched_setaffinity(thread, sizeof one, &one) != 0) {
          if (errno == ESRCH) continue;
          throw std::runtime_error("cannot pin thread " + std::to_string(thread) + ": " + std::strerror(errno));
        }
        pinned_.push_back({thread, before});
      }
    }
  }
  ~PinnedToOneCpu() {
    for (const auto& [thread, before] : pinned_) ::sched_setaffinity(thread, sizeof before, &before);
  }
  PinnedToOneCpu(const PinnedToOneCpu&) = delete;
  PinnedToOneCpu& operator=(const PinnedToOneCpu&) = delete;

 private:
  std::vector<std::pair<pid_t, cpu_set_t>> pinned_;
};

void report_samples(benchmark::State& state, std::vector<double>& samples_us) {
  if (samples_us.empty()) return;
  std::sort(samples_us.begin(), samples_us.end());
  state.counters["median_us"] = samples_us[samples_us.size() / 2];
  state.counters["p99_us"] = samples_us[std::min(samples_us.size() - 1, samples_us.size() * 99 / 100)];
}

awaitable<void> stream_throughput(benchmark::State& state, WebRtcStream& stream) {
  const velmora::Bytes message(kMessageBytes, 0x5a);
  std::int64_t unacknowledged = 0;
  for (auto _ : state) {
    auto sent = co_await stream.send(message);
    if (!sent) {
      state.SkipWithError(("send: " + sent.error().message).c_str());
      co_return;
    }
    if (++unacknowledged >= kWindowBatches) {
      auto ack = co_await stream.next();
      if (!ack || !ack->has_value()) {
        state.SkipWithError("the peer's acknowledgement did not come");
        co_return;
      }
      --unacknowledged;
    }
  }
  for (; unacknowledged > 0; --unacknowledged) (void)co_await stream.next();
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMessageBytes));
}

void WebRtcStream60000ByteMessages(benchmark::State& state) {
  velmora::testing::run_coro(ours->io, stream_throughput(state, *ours->stream), kStop);
}

void PlainUdp1200ByteDatagrams(benchmark::State& state) {
  UdpSocket socket;
  socket.connect_to(kPeerAddress, kUdpSinkPort);
  const std::vector<std::uint8_t> datagram(kDatagramBytes, 0x5a);
  std::uint8_t ack[16];
  std::int64_t unacknowledged = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kDatagramsPerBatch; ++i) ::send(socket.fd, datagram.data(), datagram.size(), 0);
    if (++unacknowledged >= kWindowBatches) {
      if (!socket.receive(ack, sizeof ack, 1000ms)) {
        state.SkipWithError("a datagram was lost on the reference path");
        return;
      }
      --unacknowledged;
    }
  }
  for (; unacknowledged > 0; --unacknowledged) (void)socket.receive(ack, sizeof ack, 1000ms);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMessageBytes));
}

awaitable<void> stream_ping_pong(benchmark::State& state, WebRtcStream& stream) {
  std::vector<double> samples_us;
  const std::uint8_t ping = 0x2a;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto sent = co_await stream.send(std::span<const std::uint8_t>(&ping, 1));
    auto pong = co_await stream.next();
    if (!sent || !pong || !pong->has_value()) {
      state.SkipWithError("the ping-pong broke off");
      co_return;
    }
    samples_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  report_samples(state, samples_us);
}

void WebRtcStreamPingPong(benchmark::State& state) {
  velmora::testing::run_coro(ours->io, stream_ping_pong(state, *ours->stream), kStop);
}

void PlainUdpPingPong(benchmark::State& state) {
  UdpSocket socket;
  socket.connect_to(kPeerAddress, kUdpEchoPort);
  std::vector<double> samples_us;
  const std::uint8_t ping = 0x2a;
  std::uint8_t pong[16];
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ::send(socket.fd, &ping, 1, 0);
    if (!socket.receive(pong, sizeof pong, 1000ms)) {
      state.SkipWithError("a datagram was lost on the reference path");
      return;
    }
    samples_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  report_samples(state, samples_us);
}

// Both ping-pongs again, in alternating blocks for the whole run, so that both meet the same machine: on a shared
// machine the load, and how deeply idle processors sleep, change from one second to the next, and the two runs
// above, one after the other, can meet very different ones (the UDP reference alone moved between 16 and 70 us).
// Blocks of 50 measured the stream's first round trips after each switch, slower while its four threads settle.
constexpr int kAlternatingBlock = 500;

double sample_us(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

awaitable<void> alternating_ping_pong(benchmark::State& state, WebRtcStream& stream, const UdpSocket& socket) {
  std::vector<double> ours_us, udp_us;
  const std::uint8_t ping = 0x2a;
  std::uint8_t pong[16];
  for (auto _ : state) {
    for (int i = 0; i < kAlternatingBlock; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto sent = co_await stream.send(std::span<const std::uint8_t>(&ping, 1));
      auto answer = co_await stream.next();
      if (!sent || !answer || !answer->has_value()) {
        state.SkipWithError("the ping-pong broke off");
        co_return;
      }
      ours_us.push_back(sample_us(start));
    }
    // The stream's ping-pong is over (every pong arrived), so nothing else waits on this thread meanwhile.
    for (int i = 0; i < kAlternatingBlock; ++i) {
      const auto start = std::chrono::steady_clock::now();
      ::send(socket.fd, &ping, 1, 0);
      if (!socket.receive(pong, sizeof pong, 1000ms)) {
        state.SkipWithError("a datagram was lost on the reference path");
        co_return;
      }
      udp_us.push_back(sample_us(start));
    }
  }
  for (auto* samples : {&ours_us, &udp_us}) std::sort(samples->begin(), samples->end());
  const auto at = [](const std::vector<double>& sorted, std::size_t permille) {
    return sorted[std::min(sorted.size() - 1, sorted.size() * permille / 1000)];
  };
  if (ours_us.empty() || udp_us.empty()) co_return;
  state.counters["ours_median_us"] = at(ours_us, 500);
  state.counters["udp_median_us"] = at(udp_us, 500);
  state.counters["ours_p99_us"] = at(ours_us, 990);
  state.counters["udp_p99_us"] = at(udp_us, 990);
}

void PingPongsInAlternatingBlocks(benchmark::State& state) {
  UdpSocket socket;
  socket.connect_to(kPeerAddress, kUdpEchoPort);
  velmora::testing::run_coro(ours->io, alternating_ping_pong(state, *ours->stream, socket), kStop);
}

void PingPongsInAlternatingBlocksOnOneCpu(benchmark::State& state) {
  UdpSocket socket;
  socket.connect_to(kPeerAddress, kUdpEchoPort);
  PinnedToOneCpu pinned{::getpid(), ours->peer_pid};
  velmora::testing::run_coro(ours->io, alternating_ping_pong(state, *ours->stream, socket), kStop);
}

BENCHMARK(WebRtcStream60000ByteMessages)->UseRealTime()->MinTime(2.0);
BENCHMARK(PlainUdp1200ByteDatagrams)->UseRealTime()->MinTime(2.0);
BENCHMARK(WebRtcStreamPingPong)->UseRealTime()->MinTime(2.0);
BENCHMARK(PlainUdpPingPong)->UseRealTime()->MinTime(2.0);
BENCHMARK(PingPongsInAlternatingBlocks)->UseRealTime()->MinTime(4.0);
BENCHMARK(PingPongsInAlternatingBlocksOnOneCpu)->UseRealTime()->MinTime(4.0);

int run_measurements(int argc, char** argv) {
  velmora::testing::NetLab lab;
  auto& here = lab.add_namespace("wb0");
  auto& there = lab.add_namespace("wb1");
  lab.add_veth(here, "v0", there, "v1");
  lab.add_address(here, "v0", std::string(kOursAddress) + "/24");
  lab.add_address(there, "v1", std::string(kPeerAddress) + "/24");
  velmora::testing::TempDir dir;
  velmora::testing::BackgroundProcess peer(
      there.wrap({std::filesystem::read_symlink("/proc/self/exe").string(), "--peer", dir.path().string()}), {},
      "/dev/null", (dir / "peer.err").string());
  struct ShowPeer {
    std::filesystem::path err;
    ~ShowPeer() {
      std::ifstream in(err);
      std::stringstream text;
      text << in.rdbuf();
      if (!text.str().empty()) std::fprintf(stderr, "%s", text.str().c_str());
    }
  } show{dir / "peer.err"};

  // Every socket and thread of ours is made on a thread inside the first namespace.
  const int status = here.in([&] {
    Ours state;
    state.peer_pid = peer.pid();
    ours = &state;
    auto made = velmora::testing::run_coro(
        state.io, service::webrtc::webrtc_stream_on_io_runtime("", 0, false, no_public_servers()), kStop);
    if (!made) throw std::runtime_error("offer: " + made.error().message);
    state.stream.emplace(std::move(*made));
    write_file(dir / "offer", state.stream->local_endpoint());
    auto applied =
        velmora::testing::run_coro(state.io, service::webrtc::apply_answer(*state.stream, wait_for_file(dir / "answer")), kStop);
    if (!applied) throw std::runtime_error("answer not applied: " + applied.error().message);
    exchange_candidates(state.io, *state.stream, dir / "offer.candidates", dir / "answer.candidates");
    auto open = velmora::testing::run_coro(state.io, state.stream->wait_open(),
                                           {.limit = 20s, .after_done = velmora::testing::AfterDone::Stop});
    if (!open) throw std::runtime_error("the channel did not open: " + open.error().message);

    velmora::bench_support::RatioReporter reporter;
    reporter.add_ratio("webrtc stream / plain UDP datagrams, throughput",
                       Measure::counter_of("WebRtcStream60000ByteMessages", "bytes_per_second"),
                       Measure::counter_of("PlainUdp1200ByteDatagrams", "bytes_per_second"), Goal::at_least(0.25));
    reporter.add_ratio("webrtc stream / plain UDP ping-pong, median round trip",
                       Measure::counter_of("WebRtcStreamPingPong", "median_us"),
                       Measure::counter_of("PlainUdpPingPong", "median_us"), Goal::at_most(5.0));
    reporter.add_ratio("webrtc stream / plain UDP ping-pong, p99 round trip",
                       Measure::counter_of("WebRtcStreamPingPong", "p99_us"),
                       Measure::counter_of("PlainUdpPingPong", "p99_us"));
    reporter.add_ratio("webrtc stream / plain UDP ping-pong in alternating blocks, median round trip",
                       Measure::counter_of("PingPongsInAlternatingBlocks", "ours_median_us"),
                       Measure::counter_of("PingPongsInAlternatingBlocks", "udp_median_us"), Goal::at_most(5.0));
    reporter.add_ratio("webrtc stream / plain UDP ping-pong in alternating blocks, p99 round trip",
                       Measure::counter_of("PingPongsInAlternatingBlocks", "ours_p99_us"),
                       Measure::counter_of("PingPongsInAlternatingBlocks", "udp_p99_us"));
    reporter.add_ratio("webrtc stream / plain UDP ping-pong in alternating blocks on one CPU, median round trip",
                       Measure::counter_of("PingPongsInAlternatingBlocksOnOneCpu", "ours_median_us"),
                       Measure::counter_of("PingPongsInAlternatingBlocksOnOneCpu", "udp_median_us"),
                       Goal::at_most(5.0));
    reporter.add_ratio("webrtc stream / plain UDP ping-pong in alternating blocks on one CPU, p99 round trip",
                       Measure::counter_of("PingPongsInAlternatingBlocksOnOneCpu", "ours_p99_us"),
                       Measure::counter_of("PingPongsInAlternatingBlocksOnOneCpu", "udp_p99_us"));
    const int result = velmora::bench_support::run_benchmarks(argc, argv, reporter);
    (void)velmora::testing::run_coro(state.io, state.stream->peer_connection()->close(), kStop);
    state.stream.reset();
    ours = nullptr;
    return result;
  });
  for (int i = 0; i < 300 && peer.running(); ++i) std::this_thread::sleep_for(10ms);
  peer.stop(2000ms);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 3 && std::string_view(argv[1]) == "--peer") return run_peer(argv[2]);
    return run_measurements(argc, argv);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "webrtc bench: %s\n", failure.what());
    return 1;
  }
}
