// The CONNECT and SOCKS5 handshakes against a scripted proxy on loopback: what the proxy is sent, and how each
// kind of reply ends.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <thread>

#include "service/transport/proxy.hpp"
#include "velmora/testing/run_coro.hpp"

namespace service::transport {
namespace {

using tcp = asio::ip::tcp;

// A one-connection proxy that records the request head and answers with `reply`, then optionally closes.
class ScriptedProxy {
 public:
  explicit ScriptedProxy(std::string reply, bool close_after = true) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, reply = std::move(reply), close_after] {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      accepted_ = true;
      asio::streambuf head;
      asio::read_until(socket, head, "\r\n\r\n", ec);
      request_.assign(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
      asio::write(socket, asio::buffer(reply), ec);
      if (!close_after) {
        char byte;
        socket.read_some(asio::buffer(&byte, 1), ec);  // until the client goes
      }
    });
  }
  ~ScriptedProxy() {
    // Closing the acceptor does not reliably wake an accept blocked in another thread: a connection that goes at
    // once does (the thread then reads the end of the stream and returns). The acceptor is closed once the thread
    // is done with it.
    if (!accepted_) {
      boost::system::error_code ec;
      tcp::socket poke(io_);
      poke.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
    }
    thread_.join();
    acceptor_.close();
  }
  uint16_t port() const { return port_; }
  // Valid once the client is done.
  const std::string& request() const { return request_; }
  bool accepted() const { return accepted_; }
  config::Socks5Server settings(std::string user_info = {}) const {
    return {"http://" + user_info + "127.0.0.1:" + std::to_string(port_), "", ""};
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
  std::atomic<bool> accepted_{false};
};

// The stream's socket belongs to `io`: the caller keeps the context alive for as long as it holds the stream.
velmora::Result<FramedStream, ProxyError> connect_via(asio::io_context& io, const config::Socks5Server& settings,
                                                      const std::string& target, uint64_t timeout_ms = 5000) {
  return velmora::testing::run_coro(io, connect_through_proxy(settings, target, std::nullopt, timeout_ms));
}

TEST(ProxyConnect, RequestCarriesTheTargetAndTheDecodedCredentials) {
  asio::io_context io;
  ScriptedProxy proxy("HTTP/1.1 200 Connection established\r\n\r\n");
  {
    auto stream = connect_via(io, proxy.settings("us%65r:p%40ss@"), "[2001:db8::1]:21116");
    ASSERT_TRUE(stream) << stream.error().message();
  }
  // "user:p@ss" in Base64.
  EXPECT_EQ(proxy.request(), "CONNECT [2001:db8::1]:21116 HTTP/1.1\r\nHost: [2001:db8::1]:21116\r\n"
                             "Proxy-Authorization: Basic dXNlcjpwQHNz\r\n\r\n");
}

TEST(ProxyConnect, BytesAfterTheReplyAreTheFirstStreamData) {
  // The proxy's reply and the server's first frame in one write: the frame must not be lost with the head.
  ScriptedProxy proxy(std::string("HTTP/1.1 200 OK\r\nVia: test\r\n\r\n") + '\x0c' + "abc", false);
  asio::io_context io;
  auto stream = connect_via(io, proxy.settings(), "rendezvous.example:21116");
  ASSERT_TRUE(stream) << stream.error().message();
  auto frame = velmora::testing::run_coro(io, stream->next_frame());
  ASSERT_TRUE(frame && frame->has_value());
  EXPECT_EQ(**frame, (velmora::Bytes{'a', 'b', 'c'}));
}

std::string repeated(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(ProxyConnect, RepliesThatEndTheConnect) {
  std::string long_head = "HTTP/1.1 200 OK\r\n";
  while (long_head.size() < 5000) long_head += "X-Padding: " + std::string(87, 'p') + "\r\n";  // 100-byte lines
  std::string many_fields = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 17; ++i) many_fields += "F" + std::to_string(i) + ": v\r\n";
  struct Case {
    std::string reply, message;
  };
  const Case cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "The HTTP code is not equal 200: 407"},
      {"HTTP/1.0 403 Forbidden\r\n\r\n", "The HTTP code is not equal 200: 403"},
      {"HTTP/1.1 200 OK\r\nVia: a\r\n", "The end of file is reached"},
      {"", "The end of file is reached"},
      // The text is checked after every line: the first line that takes it past 4,096 bytes ends the read.
      {long_head, "The maximum response header length is exceeded: 4117"},
      {"HTTP/1.1 200 " + std::string(10000, 'x'), "The maximum response header length is exceeded: 10013"},
      // A line that does not end within a buffer's reach of the limit is cut there.
      {"HTTP/1.1 200 " + std::string(100000, 'x'), "The maximum response header length is exceeded: 12289"},
      {many_fields + "\r\n", "HTTP parse error: too many headers"},
      {"\r\n\r\n", "No HTTP code was found in the response"},
      {"HTTP/1.1 200 OK\r\nX: \xff\xfe\r\n\r\n", "IO Error: stream did not contain valid UTF-8"},
      // A line that is no UTF-8 fails as such, also when it takes the text past the limit.
      {"HTTP/1.1 200 " + std::string(5000, 'x') + "\xff\r\n\r\n", "IO Error: stream did not contain valid UTF-8"},
      // A line cut at the limit in the middle of a character is judged by its length.
      {"HTTP/1.1 200 x" + repeated("\xc3\xa9", 50000), "The maximum response header length is exceeded: 12289"},
      {"SSH-2.0-OpenSSH_9.2\r\n\r\n", "HTTP parse error: invalid HTTP version"},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    ScriptedProxy proxy(c.reply);
    auto stream = connect_via(io, proxy.settings(), "127.0.0.1:21116");
    ASSERT_FALSE(stream) << c.message;
    EXPECT_EQ(stream.error().message(), c.message);
  }
}

TEST(ProxyConnect, AHeaderInjectionInTheTargetSendsNothing) {
  asio::io_context io;
  ScriptedProxy proxy("HTTP/1.1 200 OK\r\n\r\n");
  for (std::string target : {"evil.example\r\nX-Injected: yes:21116", "evil.example\nHost: other:21116", "a b:21116"}) {
    auto stream = connect_via(io, proxy.settings("user:pw@"), target);
    ASSERT_FALSE(stream) << target;
    EXPECT_EQ(stream.error().kind, ProxyErrorKind::TargetParseError) << target;
  }
  EXPECT_FALSE(proxy.accepted());
}

TEST(ProxyConnect, ASilentProxyMeetsTheTimeout) {
  // Accepts, reads the request and never answers: the handshake's deadline ends it.
  for (const char* scheme : {"http://", "socks5://"}) {
    asio::io_context server_io;
    tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::string settings = scheme + std::string("127.0.0.1:") + std::to_string(acceptor.local_endpoint().port());
    std::thread silent([&] {
      tcp::socket socket(server_io);
      acceptor.accept(socket);
      char buffer[256];
      boost::system::error_code ec;
      while (!ec) socket.read_some(asio::buffer(buffer), ec);
    });
    asio::io_context io;
    auto stream = connect_via(io, {settings, "", ""}, "127.0.0.1:21116", 200);
    ASSERT_FALSE(stream) << scheme;
    EXPECT_EQ(stream.error().message(), "IO Error: deadline has elapsed") << scheme;
    silent.join();
  }
}

TEST(ProxyConnect, UnreachableProxyAndUnresolvableTargetsFail) {
  asio::io_context io;
  uint16_t closed_port;
  {
    tcp::acceptor closed(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    closed_port = closed.local_endpoint().port();
  }
  auto refused = connect_via(io, {"http://127.0.0.1:" + std::to_string(closed_port), "", ""}, "127.0.0.1:21116");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ProxyErrorKind::IoError);
  EXPECT_EQ(refused.error().io.kind, IoErrorKind::ConnectionRefused);
  auto bad_scheme = connect_via(io, {"ftp://127.0.0.1:21", "", ""}, "127.0.0.1:21116");
  ASSERT_FALSE(bad_scheme);
  EXPECT_EQ(bad_scheme.error().message(), "The url is error: ftp");
}

}  // namespace
}  // namespace service::transport
