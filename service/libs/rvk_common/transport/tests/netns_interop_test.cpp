// Tests that need network namespaces of their own: the TLS backends against gnutls-serv (which listens on every
// interface, so it runs in a namespace where only its loopback exists), and lookup_public_ipv6 against dnsmasq in a
// network namespace with a mount namespace whose /etc/resolv.conf points at it.
#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>

#include "servers.hpp"
#include "service/transport/tls.hpp"
#include "velmora/base/bytes.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/run_coro.hpp"

namespace service::transport {
namespace {

using testing::Certificates;
using testing::ScopedEnv;

// A handshake and one line through gnutls-serv's echo, in the calling thread's namespace.
velmora::Result<void, IoError> try_tls(uint16_t port, TlsType backend, bool accept_invalid) {
  auto config = backend == TlsType::NativeTls ? native_tls_connector(accept_invalid) : tls_client_config(accept_invalid);
  if (!config) return velmora::err(config.error());
  asio::io_context io;
  return velmora::testing::run_coro(io, [](std::shared_ptr<TlsClientConfig> c, uint16_t p) -> asio::awaitable<velmora::Result<void, IoError>> {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(executor);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), p}, asio::use_awaitable);
    TlsByteStream stream(std::move(c), std::move(socket));
    VELMORA_CO_TRY_VOID(co_await stream.handshake("localhost"));
    const std::string line = "velmora\n";
    VELMORA_CO_TRY_VOID(co_await write_all(stream, velmora::bytes_of(line)));
    std::string echoed(8, '\0');
    VELMORA_CO_TRY_VOID(co_await read_exact(stream, std::span<uint8_t>(reinterpret_cast<uint8_t*>(echoed.data()), 8),
                                            "short echo"));
    if (echoed != line) co_return velmora::err(io_error(IoErrorKind::Other, "echo was " + echoed));
    co_return velmora::Result<void, IoError>{};
  }(*config, port));
}

TEST(NetnsInterop, BackendsAndChoicesAgainstGnutlsServ) {
  testing::require_program("/usr/bin/gnutls-serv", "gnutls-bin");
  velmora::testing::TempDir dir("gnutls-interop");
  Certificates certs(dir);
  ScopedEnv roots("SSL_CERT_FILE", certs.pem("ca"));
  velmora::testing::NetLab lab;
  auto& ns = lab.add_namespace("tls");
  struct Case {
    std::string cert, priority;
    bool verified_ok, accepting_ok;
  };
  const Case cases[] = {
      {"good", "NORMAL", true, true},
      {"self-signed", "NORMAL", false, true},
      {"wrong-name", "NORMAL", false, true},
      {"expired", "NORMAL", false, true},
      {"good", "NORMAL:-VERS-ALL:+VERS-TLS1.1", false, false},
  };
  uint16_t port = 4430;
  for (const Case& c : cases) {
    ++port;
    velmora::testing::BackgroundProcess server(
        ns.wrap({"/usr/bin/gnutls-serv", "--port", std::to_string(port), "--x509certfile", certs.pem(c.cert),
                 "--x509keyfile", certs.key(c.cert), "--priority", c.priority, "--echo", "--quiet"}),
        {}, (dir / "gnutls.out").string(), (dir / "gnutls.err").string());
    bool listening = false;
    for (int i = 0; i < 200 && !listening; ++i) {
      listening = ns.in([&] { return testing::accepts_connections(port); });
      if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(listening) << velmora::testing::read_file(dir / "gnutls.err");
    for (TlsType backend : {TlsType::BuiltinTls, TlsType::NativeTls}) {
      for (bool accept : {false, true}) {
        velmora::log::ScopedLogCapture logs;
        auto r = ns.in([&] { return try_tls(port, backend, accept); });
        EXPECT_EQ(r.has_value(), accept ? c.accepting_ok : c.verified_ok)
            << c.cert << " " << c.priority << " " << tls_type_name(backend) << " accept=" << accept
            << (r ? "" : ": " + r.error().message);
      }
    }
  }
}

TEST(NetnsInterop, PublicIpv6LookupThroughDnsmasq) {
  testing::require_program("/usr/sbin/dnsmasq", "dnsmasq-base");
  velmora::testing::TempDir dir("dnsmasq-lookup");
  velmora::testing::NetLab lab;
  auto& ns = lab.add_namespace("dns");
  velmora::testing::BackgroundProcess dns(
      ns.wrap({"/usr/sbin/dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
               "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53", "--user=root",
               "--pid-file=" + (dir / "dnsmasq.pid").string(),
               "--host-record=192.0.2.7.echo.test,2001:db8::7",
               "--host-record=198.51.100.3.echo.test,198.51.100.3",
               "--host-record=203.0.113.9.echo.test,203.0.113.9,2001:db8::9"}),
      {}, (dir / "dnsmasq.out").string(), (dir / "dnsmasq.err").string());
  velmora::testing::write_file(dir / "resolv.conf", "nameserver 127.0.0.1\noptions attempts:2 timeout:1\n");
  const char* probe_path = std::getenv("VELMORA_LOOKUP_PROBE");
  ASSERT_NE(probe_path, nullptr) << "VELMORA_LOOKUP_PROBE is set by the build";
  const std::string probe = probe_path;
  auto lookup = [&](const std::string& ip) {
    auto r = ns.run({probe, (dir / "resolv.conf").string(), ip, "21116", "echo.test"});
    EXPECT_EQ(r.exit_code, 0) << r.err << velmora::testing::read_file(dir / "dnsmasq.err");
    return r.out;
  };
  // dnsmasq needs a moment to bind: the first answer is awaited a little.
  std::string first;
  for (int i = 0; i < 40; ++i) {
    first = lookup("192.0.2.7");
    if (first.starts_with("OK")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(first, "OK [2001:db8::7]:21116\n");
  EXPECT_EQ(lookup("203.0.113.9"), "OK [2001:db8::9]:21116\n");
  EXPECT_EQ(lookup("198.51.100.3"), "ERROR Failed to get ipv6 from echo.test\n");
  EXPECT_TRUE(lookup("192.0.2.99").starts_with("ERROR failed to lookup address information: "));
}

}  // namespace
}  // namespace service::transport
