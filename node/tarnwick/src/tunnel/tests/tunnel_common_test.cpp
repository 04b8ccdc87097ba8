// URLs of socket addresses, connection counters, traffic counters and the socket set-up policy.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <sys/socket.h>

#include <thread>

#include <boost/asio/io_context.hpp>

#include "tarnwick/tunnel/socket_setup.hpp"
#include "tarnwick/tunnel/tunnel.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/oracle.hpp"

namespace tarnwick::tunnel {
namespace {

TEST(TunnelUrls, SocketAddressesAndIdentifiers) {
  EXPECT_EQ(build_url_from_socket_addr("[::1]:80", "tcp").to_string(), "tcp://[::1]:80");
  EXPECT_EQ(build_url_from_socket_addr("192.0.2.1:4000", "udp").to_string(), "udp://192.0.2.1:4000");
  EXPECT_EQ(build_url_from_socket_addr("[2001:db8::1]:4000", "udp").to_string(), "udp://[2001:db8::1]:4000");
  EXPECT_EQ(build_url_from_socket_addr("6fa5b2c1-8c0d-4a6e-9a77-2d1b0f3e4c5a", "ring").to_string(),
            "ring://6fa5b2c1-8c0d-4a6e-9a77-2d1b0f3e4c5a");
  EXPECT_EQ(build_url_from_socket_addr("node-7", "tcp").to_string(), "tcp://node-7");
  EXPECT_EQ(build_url_from_endpoint({boost::asio::ip::make_address("192.0.2.9"), 11010}, "tcp").to_string(),
            "tcp://192.0.2.9:11010");
  EXPECT_EQ(build_url_from_endpoint({boost::asio::ip::make_address("2001:db8::9"), 0}, "udp").to_string(),
            "udp://[2001:db8::9]:0");
  // A link-local peer's address carries its interface as a scope; a URL host has no place for it, so it is left
  // out (an accepted connection from such a peer must not bring the node down).
  EXPECT_EQ(build_url_from_endpoint({boost::asio::ip::make_address("fe80::1%1"), 80}, "tcp").to_string(),
            "tcp://[fe80::1]:80");
  EXPECT_EQ(build_url_from_socket_addr("[fe80::1%1]:80", "tcp").to_string(), "tcp://[fe80::1]:80");
  EXPECT_FALSE(build_unix_url(""));
  EXPECT_FALSE(build_unix_url(std::string("\0abstract", 9)));
  EXPECT_FALSE(build_unix_url("/tmp/\xff\xfe.sock"));
  EXPECT_EQ(build_unix_url("/tmp/node.sock")->to_string(), "unix:///tmp/node.sock");
  // Only well-formed UTF-8 names a path: no overlong form, surrogate or value past U+10FFFF.
  for (const char* not_utf8 : {"/tmp/\xe0\x80\xaf.sock", "/tmp/\xed\xa0\x80.sock", "/tmp/\xf4\x90\x80\x80.sock",
                               "/tmp/\xc3"}) {
    EXPECT_FALSE(build_unix_url(not_utf8)) << not_utf8;
  }
  EXPECT_TRUE(build_unix_url("/tmp/n\xc3\xb6" "de-\xf0\x9f\x94\x8c.sock"));
  auto url = Url::parse("tcp://0.0.0.0:0").value();
  EXPECT_EQ(url.host(), "0.0.0.0");
  EXPECT_EQ(url.port(), std::optional<std::uint16_t>(0));
  EXPECT_EQ(Url::parse("unix:///tmp/a.sock")->path(), "/tmp/a.sock");
  EXPECT_FALSE(Url::parse("tcp://host:99999"));
  EXPECT_FALSE(Url::parse("no scheme"));
}

// The URL of a socket address reads as Node's URL class gives it for "<scheme>://0.0.0.0" with the address's IP as
// host name, then its port: IPv6 forms compressed, an IPv4-mapped address in hex groups, the scheme's default port
// left out for the web schemes, no scope.
TEST(TunnelUrls, SocketAddressUrlsAsNodesUrlBuildsThem) {
  struct Case {
    std::string addr;
    std::string scheme;
    std::string host;  // as given to the host name setter
    std::string port;
  };
  const Case cases[] = {
      {"192.0.2.1:4000", "tcp", "192.0.2.1", "4000"},
      {"0.0.0.0:65535", "udp", "0.0.0.0", "65535"},
      {"[::]:0", "udp", "[::]", "0"},
      {"[2001:0db8:0000:0000:0000:0000:0000:0001]:11010", "tcp", "[2001:db8::1]", "11010"},
      {"[::ffff:192.0.2.7]:80", "tcp", "[::ffff:192.0.2.7]", "80"},
      {"[fe80::1%2]:80", "udp", "[fe80::1]", "80"},
      {"192.0.2.1:80", "ws", "192.0.2.1", "80"},
      {"[::1]:443", "wss", "[::1]", "443"},
      {"192.0.2.1:8080", "ws", "192.0.2.1", "8080"},
      {"[::1]:11010", "wg", "[::1]", "11010"},
  };
  std::string input;
  std::vector<std::string> ours;
  for (const Case& c : cases) {
    ours.push_back(build_url_from_socket_addr(c.addr, c.scheme).to_string());
    input += c.scheme + "://0.0.0.0 hostname " + c.host + " port " + c.port + "\n";
  }
  auto node = velmora::testing::run_oracle("url_setters.mjs", {}, input);
  ASSERT_EQ(node.exit_code, 0) << node.err;
  std::vector<std::string> theirs;
  std::istringstream lines(node.out);
  for (std::string line; std::getline(lines, line);) theirs.push_back(line);
  EXPECT_EQ(ours, theirs);
}

// A new host or port leaves the rest of the URL as it was written, user information included: the same hrefs as
// the setters of Node's URL class give.
TEST(TunnelUrls, HostAndPortChangesKeepTheRestOfTheUrlAsNodesUrlDoes) {
  struct Case {
    std::string url;
    std::optional<std::uint16_t> port;  // set_port, else set_host
    std::string host;
  };
  const Case cases[] = {
      {"tcp://user:pw@0.0.0.0:0", 11010, ""},
      {"tcp://u@[::]:0", 7, ""},
      {"udp://:secret@192.0.2.1:1", 2, ""},
      {"tcp://a%20b:c%40d@192.0.2.1:1", 3, ""},
      {"udp://a@192.0.2.1:1?x=1#f", std::nullopt, "2001:db8::1"},
      {"tcp://u:p@h.example:1", std::nullopt, "xn--bcher-kva.example"},
      {"tcp://0.0.0.0:0", 4000, ""},
      {"unix:///tmp/a.sock", 3, ""},
  };
  std::string input;
  std::vector<std::string> ours;
  for (const Case& c : cases) {
    Url url = Url::parse(c.url).value();
    if (c.port) {
      url.set_port(*c.port);
      input += c.url + " port " + std::to_string(*c.port) + "\n";
    } else {
      url.set_host(c.host);
      const std::string bracketed = c.host.find(':') != std::string::npos ? "[" + c.host + "]" : c.host;
      input += c.url + " hostname " + bracketed + "\n";
    }
    ours.push_back(url.to_string());
  }
  auto node = velmora::testing::run_oracle("url_setters.mjs", {}, input);
  ASSERT_EQ(node.exit_code, 0) << node.err;
  std::vector<std::string> theirs;
  std::istringstream lines(node.out);
  for (std::string line; std::getline(lines, line);) theirs.push_back(line);
  EXPECT_EQ(ours, theirs);
}

TEST(TunnelErrors, WriteZeroIsAnIoErrorWithItsFixedText) {
  auto e = write_zero_error();
  EXPECT_TRUE(e.get<TunnelError::IOError>());
  EXPECT_EQ(io_code(e).message(), "failed to write frame to transport");
  EXPECT_NE(display(e).find("failed to write frame to transport"), std::string::npos) << display(e);
}

TEST(TunnelCounters, FakeCounterAndThroughput) {
  FakeTunnelConnCounter fake;
  EXPECT_EQ(fake.debug_string(), "FakeTunnelConnCounter");
  EXPECT_FALSE(fake.get());
  Throughput t;
  std::thread tx([&] {
    for (int i = 0; i < 10000; ++i) t.record_tx(100);
  });
  for (int i = 0; i < 10000; ++i) t.record_rx(7);
  tx.join();
  EXPECT_EQ(t.tx_bytes.load(), 1000000u);
  EXPECT_EQ(t.tx_packets.load(), 10000u);
  EXPECT_EQ(t.rx_bytes.load(), 70000u);
  EXPECT_EQ(t.rx_packets.load(), 10000u);
  EXPECT_EQ(debug_string(t), "Throughput { tx_bytes: .., rx_bytes: .., tx_packets: .., rx_packets: .. }");
}

TEST(SocketSetup, WildcardMulticastAndOwnedAddresses) {
  EXPECT_FALSE(interface_name_by_ip(boost::asio::ip::make_address("0.0.0.0")));
  EXPECT_FALSE(interface_name_by_ip(boost::asio::ip::make_address("::")));
  EXPECT_FALSE(interface_name_by_ip(boost::asio::ip::make_address("224.0.0.1")));
  EXPECT_FALSE(interface_name_by_ip(boost::asio::ip::make_address("ff02::1")));
  EXPECT_EQ(interface_name_by_ip(boost::asio::ip::make_address("127.0.0.1")), std::optional<std::string>("lo"));

  boost::asio::io_context io;
  velmora::log::ScopedLogCapture capture;
  // A wildcard listener is never bound to an interface.
  auto wildcard = bind_tcp_listener(io.get_executor(), {boost::asio::ip::make_address("0.0.0.0"), 0},
                                    DeviceChoice::automatic(), true);
  ASSERT_TRUE(wildcard);
  EXPECT_EQ(capture.count("bind device"), 0u);
  // An address of lo binds the socket to lo.
  auto local = bind_tcp_listener(io.get_executor(), {boost::asio::ip::make_address("127.0.0.1"), 0},
                                 DeviceChoice::automatic(), true);
  ASSERT_TRUE(local);
  EXPECT_EQ(capture.count("bind device"), 1u);
  EXPECT_EQ(capture.count("bind device doen"), 1u);
  // An IPv4 address the system refuses is an error; the same for IPv6 is only a warning.
  auto v4 = bind_tcp_listener(io.get_executor(), {boost::asio::ip::make_address("192.0.2.77"), 0},
                              DeviceChoice::none(), true);
  EXPECT_FALSE(v4);
  auto v6 = bind_udp_socket(io.get_executor(), {boost::asio::ip::make_address("2001:db8::77"), 0},
                            DeviceChoice::none(), true);
  EXPECT_TRUE(v6);
  EXPECT_EQ(capture.count("bind failed, do not return error for ipv6"), 2u);
  // A tunnel listener asks for the error instead: an unbound socket would listen on an ephemeral port.
  EXPECT_FALSE(bind_tcp_listener(io.get_executor(), {boost::asio::ip::make_address("2001:db8::77"), 0},
                                 DeviceChoice::none(), true, Ipv6BindFailure::Returned));
  EXPECT_FALSE(bind_udp_socket(io.get_executor(), {boost::asio::ip::make_address("2001:db8::77"), 0},
                               DeviceChoice::none(), true, Ipv6BindFailure::Returned));
  // UDP sockets do not share their port: address reuse stays off.
  auto udp = bind_udp_socket(io.get_executor(), {boost::asio::ip::make_address("127.0.0.1"), 0},
                             DeviceChoice::none(), true);
  ASSERT_TRUE(udp);
  int reuse = -1;
  socklen_t len = sizeof reuse;
  ASSERT_EQ(::getsockopt(udp->native_handle(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
  EXPECT_EQ(reuse, 0);
  // Both buffers as large as asked, or as the kernel's maximum allows (it reports twice the value it keeps).
  for (auto [option, limit_file] : {std::pair{SO_RCVBUF, "/proc/sys/net/core/rmem_max"},
                                    std::pair{SO_SNDBUF, "/proc/sys/net/core/wmem_max"}}) {
    std::ifstream limit_in(limit_file);
    long limit = 0;
    ASSERT_TRUE(limit_in >> limit) << limit_file;
    int size = 0;
    len = sizeof size;
    ASSERT_EQ(::getsockopt(udp->native_handle(), SOL_SOCKET, option, &size, &len), 0);
    EXPECT_EQ(size, 2 * std::min<long>(kUdpSocketBufferBytes, limit)) << limit_file;
  }
  auto port = udp->local_endpoint().port();
  auto second = bind_udp_socket(io.get_executor(), {boost::asio::ip::make_address("127.0.0.1"), port},
                                DeviceChoice::none(), true);
  EXPECT_FALSE(second);
}

}  // namespace
}  // namespace tarnwick::tunnel
