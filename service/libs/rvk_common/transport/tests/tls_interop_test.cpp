// Both TLS backends and both certificate choices against Debian's openssl s_server, with test certificates made by
// python3-cryptography: a good chain, a self-signed certificate, a wrong name, an expired certificate and a server
// that speaks only TLS 1.1.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <regex>

#include "servers.hpp"
#include "service/transport/deadline.hpp"
#include "service/transport/tls.hpp"
#include "service/transport/verifier.hpp"
#include "velmora/base/bytes.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/async/select.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/run_coro.hpp"

namespace service::transport {
namespace {

using testing::Certificates;
using testing::ScopedEnv;
using testing::Server;

// One handshake (and a line through openssl's reversing echo) with a fresh configuration of the backend.
velmora::Result<void, IoError> try_tls(uint16_t port, TlsType backend, bool accept_invalid, const std::string& name) {
  auto config = backend == TlsType::NativeTls ? native_tls_connector(accept_invalid) : tls_client_config(accept_invalid);
  if (!config) return velmora::err(config.error());
  asio::io_context io;
  return velmora::testing::run_coro(io, [](std::shared_ptr<TlsClientConfig> c, uint16_t p,
                                           std::string server_name) -> asio::awaitable<velmora::Result<void, IoError>> {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(executor);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), p}, asio::use_awaitable);
    TlsByteStream stream(std::move(c), std::move(socket));
    VELMORA_CO_TRY_VOID(co_await stream.handshake(server_name));
    const std::string line = "velmora\n";
    VELMORA_CO_TRY_VOID(co_await write_all(stream, velmora::bytes_of(line)));
    std::string echoed(8, '\0');
    VELMORA_CO_TRY_VOID(co_await read_exact(stream, std::span<uint8_t>(reinterpret_cast<uint8_t*>(echoed.data()), 8),
                                            "short echo"));
    if (echoed != "aromlev\n") co_return velmora::err(io_error(IoErrorKind::Other, "echo was " + echoed));
    co_return velmora::Result<void, IoError>{};
  }(*config, port, name));
}

class TlsInterop : public ::testing::Test {
 protected:
  void SetUp() override { testing::require_program("/usr/bin/openssl", "openssl"); }

  std::unique_ptr<Server> s_server(const std::string& cert, std::vector<std::string> extra = {}) {
    const uint16_t port = testing::free_port();
    std::vector<std::string> argv{"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                  "-cert", certs_.pem(cert), "-key", certs_.key(cert), "-rev", "-quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto server = std::make_unique<Server>(dir_, "s_server-" + cert, argv, port);
    ports_[server.get()] = port;
    return server;
  }
  uint16_t port_of(const std::unique_ptr<Server>& s) { return ports_.at(s.get()); }

  velmora::testing::TempDir dir_{"tls-interop"};
  Certificates certs_{dir_};
  std::map<Server*, uint16_t> ports_;
};

TEST_F(TlsInterop, EachBackendAndChoiceAgainstEachServer) {
  // The test CA is a "system" root here (as SSL_CERT_FILE names it), not one of the built-in anchors.
  ScopedEnv roots("SSL_CERT_FILE", certs_.pem("ca"));
  ScopedEnv no_dir("SSL_CERT_DIR", std::nullopt);
  struct Case {
    std::string server;
    std::vector<std::string> extra;
    bool verified_ok;  // verifying backends connect
    bool accepting_ok;  // accepting backends connect
  };
  const Case cases[] = {
      {"good", {}, true, true},
      {"self-signed", {}, false, true},
      {"wrong-name", {}, false, true},
      {"expired", {}, false, true},
      // TLS 1.1 is below the built-in backend's versions and below OpenSSL's default security level.
      {"good", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false, false},
  };
  for (const Case& c : cases) {
    auto server = s_server(c.server, c.extra);
    for (TlsType backend : {TlsType::BuiltinTls, TlsType::NativeTls}) {
      for (bool accept : {false, true}) {
        const bool expected = accept ? c.accepting_ok : c.verified_ok;
        velmora::log::ScopedLogCapture logs;
        auto r = try_tls(port_of(server), backend, accept, "localhost");
        EXPECT_EQ(r.has_value(), expected) << c.server << (c.extra.empty() ? "" : " tls1.1") << " "
                                           << tls_type_name(backend) << " accept=" << accept
                                           << (r ? "" : ": " + r.error().message) << "\n"
                                           << server->log();
        if (r && accept) {
          EXPECT_TRUE(logs.contains(velmora::log::Level::Warn,
                                    "TLS connection to localhost with " + std::string(tls_backend_label(backend)) +
                                        " does not verify the server's certificate"));
        }
        if (r && !accept) {
          EXPECT_FALSE(logs.contains("does not verify"));
        }
      }
    }
  }
}

TEST_F(TlsInterop, FailedChecksSayWhy) {
  ScopedEnv roots("SSL_CERT_FILE", certs_.pem("ca"));
  auto self_signed = s_server("self-signed");
  auto r = try_tls(port_of(self_signed), TlsType::BuiltinTls, false, "localhost");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("certificate verify failed"), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find("self-signed certificate"), std::string::npos) << r.error().message;
  auto wrong = s_server("wrong-name");
  auto w = try_tls(port_of(wrong), TlsType::NativeTls, false, "localhost");
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message.find("hostname mismatch"), std::string::npos) << w.error().message;
}

TEST_F(TlsInterop, AddressesAreCheckedAgainstTheCertificateAndNamesMustBeDnsNames) {
  ScopedEnv roots("SSL_CERT_FILE", certs_.pem("ca"));
  auto good = s_server("good");
  EXPECT_TRUE(try_tls(port_of(good), TlsType::BuiltinTls, false, "127.0.0.1"));
  EXPECT_TRUE(try_tls(port_of(good), TlsType::NativeTls, false, "127.0.0.1"));
  auto other = try_tls(port_of(good), TlsType::BuiltinTls, false, "127.0.0.2");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message.find("IP address mismatch"), std::string::npos) << other.error().message;
  for (std::string bad : {"under score-and space", "-leading.example", "trailing-.example", "1.2.3.4.5", ""}) {
    auto r = try_tls(port_of(good), TlsType::BuiltinTls, true, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "invalid dns name") << bad;
  }
}

TEST_F(TlsInterop, ARootOnlyTheSystemTrustsIsAccepted) {
  // Without the test CA among the system's roots the built-in anchors alone do not know it.
  auto good = s_server("good");
  {
    ScopedEnv roots("SSL_CERT_FILE", certs_.pem("stranger-ca"));
    EXPECT_FALSE(try_tls(port_of(good), TlsType::BuiltinTls, false, "localhost"));
  }
  {
    ScopedEnv roots("SSL_CERT_FILE", certs_.pem("ca"));
    EXPECT_TRUE(try_tls(port_of(good), TlsType::BuiltinTls, false, "localhost"));
  }
  {
    // A directory of roots, as SSL_CERT_DIR names it.
    std::filesystem::create_directories(dir_ / "roots");
    std::filesystem::copy_file(certs_.pem("ca"), dir_ / "roots" / "test-ca.pem");
    ScopedEnv no_file("SSL_CERT_FILE", std::nullopt);
    ScopedEnv roots("SSL_CERT_DIR", (dir_ / "roots").string());
    EXPECT_TRUE(try_tls(port_of(good), TlsType::BuiltinTls, false, "localhost"));
  }
}

TEST_F(TlsInterop, BrokenSystemRootsLeaveTheBuiltInAnchorsAndAWarning) {
  auto good = s_server("good");
  const std::string missing = (dir_ / "no-such-bundle.pem").string();
  ScopedEnv roots("SSL_CERT_FILE", missing);
  ScopedEnv dirs("SSL_CERT_DIR", (dir_ / "no-such-dir").string());
  set_builtin_anchors_for_testing(std::vector<std::string>{velmora::testing::read_file(certs_.pem("ca"))});
  velmora::log::ScopedLogCapture logs;
  auto r = try_tls(port_of(good), TlsType::BuiltinTls, false, "localhost");
  set_builtin_anchors_for_testing(std::nullopt);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  const std::string expected = "native root CA certificate loading errors: [could not load PEM file \"" + missing +
                               "\": No such file or directory (os error 2), could not read certificate directory \"" +
                               (dir_ / "no-such-dir").string() + "\": No such file or directory (os error 2)]";
  EXPECT_EQ(logs.count(velmora::log::Level::Warn, expected), 1u) << (logs.records().empty() ? "" : logs.records()[0].message);
  const auto probe = probe_system_roots();
  EXPECT_EQ(probe.certificates, 0u);
  EXPECT_EQ(probe.errors.size(), 2u);

  // The accepting configuration never reads the system's roots: no warning at all.
  logs.clear();
  EXPECT_TRUE(try_tls(port_of(good), TlsType::BuiltinTls, true, "localhost"));
  EXPECT_FALSE(logs.contains("native root CA certificate loading errors"));
}

// System roots that are there but of the wrong kind or damaged. A directory where the bundle should be is a
// loading error of its own, logged with the warning, and verification goes on with the built-in anchors; a
// directory inside the certificate directory, a bundle cut off inside its second certificate and an empty one
// give what they hold and no error.
TEST_F(TlsInterop, SystemRootsOfTheWrongKindOrDamaged) {
  const std::string ca = velmora::testing::read_file(certs_.pem("ca"));
  const std::string stranger = velmora::testing::read_file(certs_.pem("stranger-ca"));
  std::filesystem::create_directories(dir_ / "bundle-dir");
  std::filesystem::create_directories(dir_ / "cert-dir" / "inner");
  std::filesystem::copy_file(certs_.pem("ca"), dir_ / "cert-dir" / "test-ca.pem");
  std::ofstream(dir_ / "cut.pem") << ca << stranger.substr(0, stranger.size() / 2);
  std::ofstream(dir_ / "empty.pem").flush();
  struct Case {
    const char* name;
    std::optional<std::string> file, dir;
    size_t certificates;
    std::vector<std::string> errors;
  };
  const std::string bundle_dir = (dir_ / "bundle-dir").string();
  const Case cases[] = {
      {"a directory as the bundle", bundle_dir, std::nullopt, 0,
       {"could not load PEM file \"" + bundle_dir + "\": Is a directory (os error 21)"}},
      {"a directory inside the certificate directory", std::nullopt, (dir_ / "cert-dir").string(), 1, {}},
      {"a bundle cut off inside its second certificate", (dir_ / "cut.pem").string(), std::nullopt, 1, {}},
      {"an empty bundle", (dir_ / "empty.pem").string(), std::nullopt, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv file("SSL_CERT_FILE", c.file);
    ScopedEnv dir("SSL_CERT_DIR", c.dir);
    const auto probe = probe_system_roots();
    EXPECT_EQ(probe.certificates, c.certificates);
    EXPECT_EQ(probe.errors, c.errors);
  }

  auto good = s_server("good");
  ScopedEnv file("SSL_CERT_FILE", bundle_dir);
  ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
  set_builtin_anchors_for_testing(std::vector<std::string>{ca});
  velmora::log::ScopedLogCapture logs;
  auto r = try_tls(port_of(good), TlsType::BuiltinTls, false, "localhost");
  set_builtin_anchors_for_testing(std::nullopt);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  EXPECT_EQ(logs.count(velmora::log::Level::Warn, "native root CA certificate loading errors: [could not load PEM file \"" +
                                                       bundle_dir + "\": Is a directory (os error 21)]"),
            1u);
}

TEST_F(TlsInterop, TheAcceptingConfigurationOffersItsThirteenSchemesInOrder) {
  // openssl's protocol trace shows the ClientHello's signature_algorithms as it arrived.
  const uint16_t port = testing::free_port();
  const auto trace = dir_ / "trace.txt";
  Server server(dir_, "s_server-trace",
                {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                 certs_.pem("self-signed"), "-key", certs_.key("self-signed"), "-rev", "-quiet", "-trace",
                 "-msgfile", trace.string()},
                port);
  velmora::log::ScopedLogCapture logs;
  ASSERT_TRUE(try_tls(port, TlsType::BuiltinTls, true, "localhost"));
  // openssl writes its trace as it goes: wait, with a deadline, until the ClientHello's extensions are in the file.
  std::string text = velmora::testing::read_file(trace);
  for (int i = 0; i < 250 && text.find("extension_type=signature_algorithms(13)") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    text = velmora::testing::read_file(trace);
  }
  const auto start = text.find("extension_type=signature_algorithms(13)");
  ASSERT_NE(start, std::string::npos) << text;
  const auto end = text.find("extension_type=", start + 10);
  const std::string block = text.substr(start, end - start);
  std::vector<std::string> offered;
  const std::regex entry(R"(([a-z0-9_]+) \((0x[0-9a-f]{4})\))");
  for (auto it = std::sregex_iterator(block.begin(), block.end(), entry); it != std::sregex_iterator(); ++it) {
    offered.push_back((*it)[2]);
  }
  const std::vector<std::string> expected = {"0x0201", "0x0203", "0x0401", "0x0403", "0x0501", "0x0503", "0x0601",
                                             "0x0603", "0x0804", "0x0805", "0x0806", "0x0807", "0x0808"};
  EXPECT_EQ(offered, expected) << block;
}

// Python's ssl module as the peer (oracles/tls_echo_server.py), reached with the built-in backend verifying.
class TlsStreamAgainstPython : public ::testing::Test {
 protected:
  std::unique_ptr<Server> server(const std::string& scenario) {
    port_ = testing::free_port();
    return std::make_unique<Server>(
        dir_, "tls-echo-" + scenario,
        std::vector<std::string>{velmora::testing::debian_python(),
                                 (velmora::testing::component_dir() / "tests/oracles/tls_echo_server.py").string(),
                                 std::to_string(port_), certs_.pem("good"), certs_.key("good"), scenario},
        port_);
  }
  asio::awaitable<velmora::Result<std::unique_ptr<TlsByteStream>, IoError>> connect() {
    auto config = tls_client_config(false);
    if (!config) co_return velmora::err(config.error());
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(executor);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port_}, asio::use_awaitable);
    auto stream = std::make_unique<TlsByteStream>(std::move(*config), std::move(socket));
    VELMORA_CO_TRY_VOID(co_await stream->handshake("localhost"));
    co_return std::move(stream);
  }

  velmora::testing::TempDir dir_{"tls-stream"};
  Certificates certs_{dir_};
  ScopedEnv roots_{"SSL_CERT_FILE", certs_.pem("ca")};
  uint16_t port_ = 0;
};

// Megabytes each way at once: the echo's replies fill the socket while this end still writes, so a read and a
// write wait on the one connection side by side, and every byte must come back in order.
TEST_F(TlsStreamAgainstPython, ABulkTransferBothWaysAtOnce) {
  auto echo = server("echo");
  velmora::Bytes sent(8 * 1024 * 1024 + 123);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + i / 4099);
  velmora::Bytes received(sent.size());
  asio::io_context io;
  auto result = velmora::testing::run_coro(io, [&]() -> asio::awaitable<velmora::Result<void, IoError>> {
    VELMORA_CO_TRY(auto stream, co_await connect());
    auto writer = [&]() -> asio::awaitable<velmora::Result<void, IoError>> {
      // Uneven pieces, so that writes end in the middle of records.
      for (size_t done = 0; done < sent.size();) {
        const size_t n = std::min<size_t>(sent.size() - done, 50000 + done % 30011);
        VELMORA_CO_TRY_VOID(co_await write_all(*stream, std::span<const uint8_t>(sent).subspan(done, n)));
        done += n;
      }
      co_return velmora::Result<void, IoError>{};
    };
    auto [wrote, read] = co_await velmora::async::join(writer(), read_exact(*stream, received, "the echo ended"));
    VELMORA_CO_TRY_VOID(wrote);
    VELMORA_CO_TRY_VOID(read);
    co_return velmora::Result<void, IoError>{};
  }());
  ASSERT_TRUE(result) << result.error().message << echo->log();
  EXPECT_TRUE(received == sent);
}

// A peer that has gone: the writes fail with the socket's error, and the process is not ended by a SIGPIPE.
TEST_F(TlsStreamAgainstPython, WritingToAPeerThatClosedFailsWithAnError) {
  auto closing = server("close");
  asio::io_context io;
  auto result = velmora::testing::run_coro(io, [&]() -> asio::awaitable<velmora::Result<int, IoError>> {
    VELMORA_CO_TRY(auto stream, co_await connect());
    const velmora::Bytes chunk(64 * 1024, 0x5a);
    for (int i = 1; i <= 1000; ++i) {
      auto written = co_await write_all(*stream, chunk);
      if (!written) {
        // A reset connection fails its first write with ECONNRESET; the writes after it meet EPIPE, which is where
        // a write(2) would raise the signal.
        auto again = co_await write_all(*stream, chunk);
        if (again) co_return velmora::err(io_error(IoErrorKind::Other, "a write after the failure succeeded"));
        co_return velmora::err(again.error());
      }
    }
    co_return 1000;
  }());
  ASSERT_FALSE(result) << "1000 writes to a closed connection succeeded";
  EXPECT_EQ(result.error().os_code, EPIPE) << result.error().message;
}

// A peer that goes away while a write waits for room (it read nothing and closed, resetting the connection): that
// write fails with the system's error, and every later write fails too, at once.
TEST_F(TlsStreamAgainstPython, AWriteThePeerRefusedFailsEveryLaterWriteAtOnce) {
  auto stalling = server("stall");
  asio::io_context io;
  auto result = velmora::testing::run_coro(io, [&]() -> asio::awaitable<velmora::Result<void, IoError>> {
    VELMORA_CO_TRY(auto stream, co_await connect());
    const velmora::Bytes big(16 << 20, 0x6b);  // more than the socket buffers hold while the peer reads nothing
    auto first = co_await with_deadline(velmora::async::real_clock(), 5000, write_all(*stream, big));
    if (first) co_return velmora::err(io_error(IoErrorKind::Other, "16 MiB went to a peer that read nothing"));
    const std::string refusal = first.error().message;
    if (refusal != "Broken pipe (os error 32)" && refusal != "Connection reset by peer (os error 104)")
      co_return velmora::err(io_error(IoErrorKind::Other, "the first write failed with " + refusal));
    for (const velmora::Bytes& later : {velmora::Bytes{1}, big}) {
      const auto start = std::chrono::steady_clock::now();
      auto again = co_await with_deadline(velmora::async::real_clock(), 2000, write_all(*stream, later));
      if (again) co_return velmora::err(io_error(IoErrorKind::Other, "a write after the failure succeeded"));
      if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(1000))
        co_return velmora::err(io_error(IoErrorKind::Other, "a later write waited, then: " + again.error().message));
    }
    co_return velmora::Result<void, IoError>{};
  }());
  EXPECT_TRUE(result) << result.error().message << stalling->log();
}

TEST(BuiltinAnchors, AreDebiansBundleAsInstalled) {
  // The count and version of the compiled-in bundle against what dpkg and the file system say now.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/share/ca-certificates/mozilla")) {
    if (entry.path().extension() == ".crt") ++files;
  }
  EXPECT_EQ(builtin_anchor_count(), files);
  auto version = velmora::testing::run_process({"dpkg-query", "-W", "-f=${Version}", "ca-certificates"});
  EXPECT_EQ(builtin_anchor_version(), version.out);
  EXPECT_GT(files, 100u);
}

}  // namespace
}  // namespace service::transport
