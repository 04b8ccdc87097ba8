// The HTTP CONNECT request text, accepted by Debian's tinyproxy with basic authentication on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "service/config/servers.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/setup_error.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

struct Socket {
  int fd = -1;
  explicit Socket(int f) : fd(f) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
};

std::uint16_t bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

int listen_loopback(std::uint16_t port = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    throw velmora::testing::TestSetupError("cannot listen on loopback");
  }
  return fd;
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  return fd;
}

// Reads until the end of the response head.
std::string read_head(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
  return head;
}

class TinyproxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/tinyproxy", X_OK) != 0) {
      throw velmora::testing::TestSetupError("Debian's tinyproxy is not installed (scripts/install-deps.sh)");
    }
    // The target: a loopback server that answers each connection with "hello" and echoes one read.
    target_ = std::make_unique<Socket>(listen_loopback());
    target_port_ = bound_port(target_->fd);
    server_ = std::thread([this] {
      while (!stopping_) {
        const int client = ::accept(target_->fd, nullptr, nullptr);
        if (client < 0) return;
        ::send(client, "hello", 5, MSG_NOSIGNAL);
        char buffer[64];
        const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
        if (n > 0) ::send(client, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        ::close(client);
      }
    });
    // A free port for the proxy: taken from the kernel, then released for tinyproxy to bind.
    {
      Socket probe(listen_loopback());
      proxy_port_ = bound_port(probe.fd);
    }
    const auto conf = dir_ / "tinyproxy.conf";
    velmora::testing::write_file(conf, "User nobody\nGroup nogroup\nPort " + std::to_string(proxy_port_) +
                                           "\nListen 127.0.0.1\nTimeout 10\nMaxClients 4\nAllow 127.0.0.1\n"
                                           "BasicAuth aladdin sesame-42\nConnectPort " +
                                           std::to_string(target_port_) + "\nLogLevel Info\n");
    proxy_ = std::make_unique<velmora::testing::BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf.string()}, std::map<std::string, std::string>{},
        (dir_ / "out.log").string(), (dir_ / "err.log").string());
    for (int i = 0; i < 100; ++i) {
      Socket probe(connect_loopback(proxy_port_));
      if (probe.fd >= 0) return;
      std::this_thread::sleep_for(50ms);
    }
    throw velmora::testing::TestSetupError("tinyproxy did not start: " +
                                           velmora::testing::read_file(dir_ / "err.log"));
  }

  void TearDown() override {
    proxy_.reset();
    stopping_ = true;
    ::shutdown(target_->fd, SHUT_RDWR);
    if (server_.joinable()) server_.join();
  }

  velmora::testing::TempDir dir_{"rvk-tinyproxy"};
  std::unique_ptr<Socket> target_;
  std::uint16_t target_port_ = 0;
  std::uint16_t proxy_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread server_;
  std::unique_ptr<velmora::testing::BackgroundProcess> proxy_;
};

TEST_F(TinyproxyTest, ConnectWithBasicAuthenticationOpensTheTunnel) {
  service::config::Proxy proxy{service::config::Proxy::Kind::Http, "127.0.0.1:" + std::to_string(proxy_port_), "", 0,
                               std::nullopt};
  service::config::proxy_set_credentials(proxy, "aladdin", "sesame-42");
  Socket connection(connect_loopback(proxy_port_));
  ASSERT_GE(connection.fd, 0);
  const std::string request = service::config::build_http_connect_request(proxy, "127.0.0.1", target_port_);
  ASSERT_EQ(::send(connection.fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  const std::string head = read_head(connection.fd);
  EXPECT_NE(head.find(" 200 "), std::string::npos) << head;
  char greeting[5];
  ASSERT_EQ(::recv(connection.fd, greeting, sizeof(greeting), MSG_WAITALL), 5);
  EXPECT_EQ(std::string(greeting, 5), "hello");
  ASSERT_EQ(::send(connection.fd, "ping", 4, MSG_NOSIGNAL), 4);
  char echo[4];
  ASSERT_EQ(::recv(connection.fd, echo, sizeof(echo), MSG_WAITALL), 4);
  EXPECT_EQ(std::string(echo, 4), "ping");
}

TEST_F(TinyproxyTest, WithoutOrWithWrongCredentialsTheProxyRefuses) {
  service::config::Proxy proxy{service::config::Proxy::Kind::Http, "127.0.0.1", "", 0, std::nullopt};
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) service::config::proxy_set_credentials(proxy, "aladdin", "wrong");
    Socket connection(connect_loopback(proxy_port_));
    ASSERT_GE(connection.fd, 0);
    const std::string request = service::config::build_http_connect_request(proxy, "127.0.0.1", target_port_);
    ::send(connection.fd, request.data(), request.size(), MSG_NOSIGNAL);
    const std::string head = read_head(connection.fd);
    // tinyproxy answers a refused authentication with 401 (some proxies use 407); never with the tunnel.
    EXPECT_TRUE(head.find(" 401 ") != std::string::npos || head.find(" 407 ") != std::string::npos) << head;
  }
}

}  // namespace
