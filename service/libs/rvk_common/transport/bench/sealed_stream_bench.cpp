// Sealed framed-stream throughput over loopback for 64 KiB messages, reported against libsodium's
// crypto_secretbox_easy alone on the same bytes in the same run (goal: ratio of at least 0.7).
//
// The sender seals and frames on the benchmark thread; the receiving framed stream runs on a thread of its own
// and opens every frame, as the two ends of a connection would.
#include <benchmark/benchmark.h>

#include <sodium.h>

#include <unistd.h>

#include <cstring>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench_threads.hpp"
#include "service/transport/framed_stream.hpp"
#include "velmora/async/select.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"

namespace {

using namespace service::transport;
using bench::keep_to_half_of_cpus;
using bench::thread_cpu_us;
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

// The floor that loopback TCP sets: the same bytes through a plain socket pair, blocking write() on this thread
// and read() on a thread of its own, nothing sealed or framed. The sealed stream pays this on top of the seal.
void LoopbackSocketAlone(benchmark::State& state) {
  int pair[2] = {-1, -1};
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  client.set_option(tcp::no_delay(true));
  pair[0] = client.native_handle();
  pair[1] = server.native_handle();
  const std::size_t expected = static_cast<std::size_t>(state.max_iterations) * kMessage;
  std::size_t received = 0;
  std::thread receive_thread([&] {
    keep_to_half_of_cpus(1);
    velmora::Bytes buffer(kMessage);
    while (received < expected) {
      const ssize_t n = ::read(pair[1], buffer.data(), buffer.size());
      if (n <= 0) break;
      received += static_cast<std::size_t>(n);
    }
  });
  cpu_set_t sender_affinity;
  pthread_getaffinity_np(pthread_self(), sizeof(sender_affinity), &sender_affinity);
  keep_to_half_of_cpus(0);
  velmora::Bytes plain(kMessage, 0x61);
  bool ok = true;
  for (auto _ : state) {
    std::size_t written = 0;
    while (ok && written < kMessage) {
      const ssize_t n = ::write(pair[0], plain.data() + written, kMessage - written);
      ok = n > 0;
      if (ok) written += static_cast<std::size_t>(n);
    }
  }
  receive_thread.join();
  pthread_setaffinity_np(pthread_self(), sizeof(sender_affinity), &sender_affinity);
  if (!ok || received != expected) state.SkipWithError("transfer failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage));
}

// The same work with no stream in the way: the sender seals each message behind its frame header and write()s the
// frame on this thread, the receiver read()s whole frames on a thread of its own and opens each in place. Both
// ends pay what the stream's ends pay (a seal or an open plus the socket), so this is the ceiling of any stream
// that seals and sends in order on one connection, and it tells the stream's own overhead apart from the work.
void RawSealedPair(benchmark::State& state) {
  ensure_sodium();
  auto key = bench_key();
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  client.set_option(tcp::no_delay(true));
  const int send_fd = client.native_handle();
  const int receive_fd = server.native_handle();
  uint8_t header[4];
  const size_t header_size = BytesCodec::write_header(kMessage + 16, header);
  const size_t frame_size = header_size + kMessage + 16;
  const auto expected = static_cast<int>(state.max_iterations);
  int opened = 0;
  std::thread receive_thread([&] {
    keep_to_half_of_cpus(1);
    velmora::Bytes frame(frame_size);
    uint64_t counter = 0;
    while (opened < expected) {
      std::size_t have = 0;
      while (have < frame_size) {
        const ssize_t n = ::read(receive_fd, frame.data() + have, frame_size - have);
        if (n <= 0) return;
        have += static_cast<std::size_t>(n);
      }
      auto nonce = counter_nonce(++counter);
      uint8_t* sealed = frame.data() + header_size;
      if (crypto_secretbox_open_easy(sealed, sealed, kMessage + 16, nonce.data(), key.data()) != 0) return;
      ++opened;
    }
  });
  cpu_set_t sender_affinity;
  pthread_getaffinity_np(pthread_self(), sizeof(sender_affinity), &sender_affinity);
  keep_to_half_of_cpus(0);
  velmora::Bytes plain(kMessage, 0x61);
  velmora::Bytes frame(frame_size);
  std::memcpy(frame.data(), header, header_size);
  uint64_t counter = 0;
  bool ok = true;
  for (auto _ : state) {
    auto nonce = counter_nonce(++counter);
    crypto_secretbox_easy(frame.data() + header_size, plain.data(), kMessage, nonce.data(), key.data());
    std::size_t written = 0;
    while (ok && written < frame_size) {
      const ssize_t n = ::write(send_fd, frame.data() + written, frame_size - written);
      ok = n > 0;
      if (ok) written += static_cast<std::size_t>(n);
    }
  }
  receive_thread.join();
  pthread_setaffinity_np(pthread_self(), sizeof(sender_affinity), &sender_affinity);
  if (!ok || opened != expected) state.SkipWithError("transfer failed");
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
BENCHMARK(LoopbackSocketAlone)->Iterations(kMessages)->UseRealTime();
BENCHMARK(RawSealedPair)->Iterations(kMessages)->UseRealTime();
BENCHMARK(SealedFramedStream)->Iterations(kMessages)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  reporter.add_ratio("sealed stream / secretbox alone", Measure::counter_of("SealedFramedStream", "bytes_per_second"),
                     Measure::counter_of("SecretboxAlone", "bytes_per_second"), Goal::at_least(0.7));
  // How much of the gap loopback TCP itself takes: the plain socket pair against the seal alone.
  reporter.add_ratio("loopback socket alone / secretbox alone",
                     Measure::counter_of("LoopbackSocketAlone", "bytes_per_second"),
                     Measure::counter_of("SecretboxAlone", "bytes_per_second"));
  // The ceiling of sealing and sending in order, reached with plain system calls, and how close the stream gets.
  reporter.add_ratio("raw sealed socket pair / secretbox alone", Measure::counter_of("RawSealedPair", "bytes_per_second"),
                     Measure::counter_of("SecretboxAlone", "bytes_per_second"));
  reporter.add_ratio("sealed stream / raw sealed socket pair",
                     Measure::counter_of("SealedFramedStream", "bytes_per_second"),
                     Measure::counter_of("RawSealedPair", "bytes_per_second"));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
