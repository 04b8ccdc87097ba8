// TLS and WebSocket-over-TLS throughput over loopback for 64 KiB writes, each reported against a raw OpenSSL
// SSL_write/SSL_read socket pair moving the same bytes with the same cipher suite in the same run.
//   - TLS stream (the tunnel's TlsByteStream) to a raw OpenSSL reader: goal at least 0.85;
//   - WebSocket transport over TLS to a Beast server, unsealed: goal at least 0.8; sealed: goal at least 0.5;
//   - a plain TCP socket pair, for how much of the reference's time loopback TCP itself takes.
//
// The server end runs on a thread of its own, kept off the client's CPUs, as the two ends of a connection would.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "bench_threads.hpp"
#include "service/common/tls_cache.hpp"
#include "service/config/settings.hpp"
#include "service/transport/tls.hpp"
#include "service/transport/websocket.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"

namespace {

using namespace service::transport;
namespace asio = boost::asio;
using bench::keep_to_half_of_cpus;
using bench::thread_cpu_us;
using tcp = asio::ip::tcp;

constexpr size_t kWrite = 64 * 1024;
constexpr int kWrites = 1000;
constexpr int kRepetitions = 7;
// One suite for every pair, so that the ratios compare the streams and not the ciphers.
constexpr const char* kCipherSuite = "TLS_AES_128_GCM_SHA256";

// A self-signed P-256 certificate for "localhost", made once per run.
struct ServerIdentity {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;

  ServerIdentity() {
    key = EVP_EC_gen("P-256");
    certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(certificate, name);
    X509_set_pubkey(certificate, key);
    X509_sign(certificate, key, EVP_sha256());
  }
  ~ServerIdentity() {
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
  // TLS 1.3 with the one suite, this identity.
  void apply(SSL_CTX* context) const {
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(context, kCipherSuite);
    SSL_CTX_use_certificate(context, certificate);
    SSL_CTX_use_PrivateKey(context, key);
  }
};

const ServerIdentity& identity() {
  static const ServerIdentity made;
  return made;
}

// A listening loopback socket on a free port.
int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::listen(fd, 1);
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// The raw OpenSSL reader: accepts one connection and reads until `expected` bytes have come (or the peer ends
// first). The writer keeps its connection open until then: closing a socket with unread input (the server's
// session tickets) resets the connection and could drop bytes still on their way.
class RawTlsReader {
 public:
  explicit RawTlsReader(std::size_t expected) : expected_(expected), listener_(listen_loopback(port_)) {
    thread_ = std::thread([this] { run(); });
  }
  ~RawTlsReader() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  double cpu_us() const { return cpu_us_; }
  // Waits for the peer's end; the bytes read.
  std::size_t finish() {
    thread_.join();
    return bytes_;
  }

 private:
  void run() {
    keep_to_half_of_cpus(1);
    const int fd = ::accept(listener_, nullptr, nullptr);
    const double start = thread_cpu_us();
    if (fd < 0) return;
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    identity().apply(context);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::vector<std::uint8_t> buffer(kWrite);
      while (bytes_ < expected_) {
        const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
        if (n <= 0) break;
        bytes_ += static_cast<std::size_t>(n);
      }
    }
    cpu_us_ = thread_cpu_us() - start;
    SSL_free(ssl);
    SSL_CTX_free(context);
    ::close(fd);
  }

  std::size_t expected_;
  double cpu_us_ = 0;
  std::uint16_t port_ = 0;
  int listener_;
  std::size_t bytes_ = 0;
  std::thread thread_;
};

// Restores the calling thread's CPUs when the benchmark ends.
class SenderPlacement {
 public:
  SenderPlacement() {
    pthread_getaffinity_np(pthread_self(), sizeof(saved_), &saved_);
    keep_to_half_of_cpus(0);
    start_ = thread_cpu_us();
  }
  // Where the time goes: each end's CPU per write, the connection's set-up included.
  void report(benchmark::State& state, double receiver_cpu_us) const {
    const auto writes = static_cast<double>(state.iterations());
    state.counters["sender_cpu_us"] = (thread_cpu_us() - start_) / writes;
    state.counters["receiver_cpu_us"] = receiver_cpu_us / writes;
  }
  ~SenderPlacement() { pthread_setaffinity_np(pthread_self(), sizeof(saved_), &saved_); }

 private:
  cpu_set_t saved_;
  double start_ = 0;
};

std::size_t expected_bytes(const benchmark::State& state, std::size_t per_write) {
  return static_cast<std::size_t>(state.max_iterations) * per_write;
}

void RawTlsPair(benchmark::State& state) {
  RawTlsReader reader(expected_bytes(state, kWrite));
  SenderPlacement placement;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(reader.port());
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    state.SkipWithError("loopback connect failed");
    return;
  }
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(context, kCipherSuite);
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  bool ok = SSL_connect(ssl) == 1;
  std::vector<std::uint8_t> plain(kWrite, 0x61);
  for (auto _ : state) ok = ok && SSL_write(ssl, plain.data(), static_cast<int>(plain.size())) == static_cast<int>(kWrite);
  const std::size_t read = reader.finish();
  SSL_free(ssl);
  SSL_CTX_free(context);
  ::close(fd);
  placement.report(state, reader.cpu_us());
  if (!ok || read != state.iterations() * kWrite) state.SkipWithError("transfer failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWrite));
}

// The floor that loopback TCP sets under the raw pair: the same bytes through a plain socket pair, blocking
// write() here and read() on the reader's thread, nothing encrypted.
void PlainTcpPair(benchmark::State& state) {
  std::uint16_t port = 0;
  const int listener = listen_loopback(port);
  const std::size_t expected = expected_bytes(state, kWrite);
  std::size_t received = 0;
  double reader_cpu_us = 0;
  std::thread reader([&] {
    keep_to_half_of_cpus(1);
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    const double start = thread_cpu_us();
    std::vector<std::uint8_t> buffer(kWrite);
    while (received < expected) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      received += static_cast<std::size_t>(n);
    }
    reader_cpu_us = thread_cpu_us() - start;
    ::close(fd);
  });
  SenderPlacement placement;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  std::vector<std::uint8_t> plain(kWrite, 0x61);
  for (auto _ : state) {
    for (std::size_t written = 0; ok && written < kWrite;) {
      const ssize_t n = ::write(fd, plain.data() + written, kWrite - written);
      ok = n > 0;
      if (ok) written += static_cast<std::size_t>(n);
    }
  }
  if (!ok) ::shutdown(fd, SHUT_RDWR);  // the reader stops at the end instead of waiting for bytes that never come
  reader.join();
  ::close(fd);
  ::close(listener);
  placement.report(state, reader_cpu_us);
  if (!ok || received != state.iterations() * kWrite) state.SkipWithError("transfer failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWrite));
}

void TlsStream(benchmark::State& state) {
  RawTlsReader reader(expected_bytes(state, kWrite));
  SenderPlacement placement;
  auto config = tls_client_config(true);
  if (!config) {
    state.SkipWithError("no TLS configuration");
    return;
  }
  SSL_CTX_set_ciphersuites((*config)->context().native_handle(), kCipherSuite);
  asio::io_context io;
  bool ok = false;
  std::optional<TlsByteStream> stream;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket(io);
        auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), reader.port()),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        socket.set_option(tcp::no_delay(true));
        stream.emplace(*config, std::move(socket));
        if (!co_await stream->handshake("localhost")) co_return;
        velmora::Bytes plain(kWrite, 0x61);
        ok = true;
        for (auto _ : state) ok = ok && (co_await write_all(*stream, plain)).has_value();
      },
      asio::detached);
  io.run();
  const std::size_t read = reader.finish();
  placement.report(state, reader.cpu_us());
  if (!ok || read != state.iterations() * kWrite) state.SkipWithError("transfer failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWrite));
}

// A Beast WebSocket server over TLS: accepts one client, reads binary messages until `expected` bytes have come
// (the writer keeps its connection open until then, as above).
class BeastReader {
 public:
  explicit BeastReader(std::size_t expected)
      : expected_(expected), acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    identity().apply(tls_.native_handle());
    thread_ = std::thread([this] { run(); });
  }
  ~BeastReader() {
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  double cpu_us() const { return cpu_us_; }
  std::size_t finish() {
    thread_.join();
    return bytes_;
  }

 private:
  void run() {
    keep_to_half_of_cpus(1);
    boost::system::error_code ec;
    tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    const double start = thread_cpu_us();
    socket.set_option(tcp::no_delay(true));
    boost::beast::websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(socket), tls_);
    ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
    if (!ec) ws.accept(ec);
    boost::beast::flat_buffer buffer;
    buffer.reserve(2 * kWrite);
    while (!ec && bytes_ < expected_) {
      ws.read(buffer, ec);
      bytes_ += buffer.size();
      buffer.clear();
    }
    cpu_us_ = thread_cpu_us() - start;
  }

  std::size_t expected_;
  double cpu_us_ = 0;
  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_;
  std::size_t bytes_ = 0;
  std::thread thread_;
};

SecretKey bench_key() {
  std::array<uint8_t, 32> bytes;
  bytes.fill(0x42);
  return SecretKey(std::span<const uint8_t, 32>(bytes));
}

// The self-signed server is reached as a recorded choice of the built-in backend accepting invalid certificates.
void WebSocketOverTls(benchmark::State& state, bool sealed) {
  const std::size_t per_message = kWrite + (sealed ? 16 : 0);
  BeastReader reader(expected_bytes(state, per_message));
  SenderPlacement placement;
  const std::string url = "wss://127.0.0.1:" + std::to_string(reader.port());
  service::config::override_settings().set("allow-insecure-tls-fallback", "Y");
  service::common::tls_cache_upsert(url, TlsType::BuiltinTls, true);
  asio::io_context io;
  bool ok = false;
  std::optional<WebSocketTransport> transport;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto connected = co_await WebSocketTransport::connect_tls(url, 5000);
        if (!connected) co_return;
        transport.emplace(std::move(*connected));
        if (sealed) transport->set_cipher(SessionCipher(bench_key()));
        const velmora::Bytes plain(kWrite, 0x61);
        ok = true;
        for (auto _ : state) ok = ok && (co_await transport->send_message(plain)).has_value();
      },
      asio::detached);
  io.run();
  const std::size_t read = reader.finish();
  placement.report(state, reader.cpu_us());
  if (!ok || read != state.iterations() * per_message) state.SkipWithError("transfer failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWrite));
}

void WebSocketTls(benchmark::State& state) { WebSocketOverTls(state, false); }
void SealedWebSocketTls(benchmark::State& state) { WebSocketOverTls(state, true); }

BENCHMARK(RawTlsPair)->Iterations(kWrites)->Repetitions(kRepetitions)->UseRealTime();
BENCHMARK(PlainTcpPair)->Iterations(kWrites)->Repetitions(kRepetitions)->UseRealTime();
BENCHMARK(TlsStream)->Iterations(kWrites)->Repetitions(kRepetitions)->UseRealTime();
BENCHMARK(WebSocketTls)->Iterations(kWrites)->Repetitions(kRepetitions)->UseRealTime();
BENCHMARK(SealedWebSocketTls)->Iterations(kWrites)->Repetitions(kRepetitions)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  const auto raw = Measure::counter_of("RawTlsPair", "bytes_per_second");
  reporter.add_ratio("TLS stream / raw OpenSSL pair", Measure::counter_of("TlsStream", "bytes_per_second"), raw,
                     Goal::at_least(0.85));
  reporter.add_ratio("WebSocket over TLS / raw OpenSSL pair", Measure::counter_of("WebSocketTls", "bytes_per_second"),
                     raw, Goal::at_least(0.8));
  reporter.add_ratio("sealed WebSocket over TLS / raw OpenSSL pair",
                     Measure::counter_of("SealedWebSocketTls", "bytes_per_second"), raw, Goal::at_least(0.5));
  // How far loopback TCP itself is from the reference: the plain socket pair against the raw TLS pair.
  reporter.add_ratio("plain TCP pair / raw OpenSSL pair", Measure::counter_of("PlainTcpPair", "bytes_per_second"), raw);
  // The repetitions of the five run in a shuffled order, so that a change of the machine's load in the middle of
  // the run falls on ours and the reference alike; each figure is the median of its repetitions.
  std::vector<char*> arguments(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  arguments.insert(arguments.begin() + (argc > 0 ? 1 : 0), interleave.data());
  return velmora::bench_support::run_benchmarks(static_cast<int>(arguments.size()), arguments.data(), reporter);
}
