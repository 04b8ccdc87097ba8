// Runs lookup_public_ipv6 in a mount namespace of its own whose /etc/resolv.conf is the given file (bind-mounted,
// private to this process), and prints the answer: "OK [addr]:port" or "ERROR <text>".
//
// usage: lookup_ipv6_probe RESOLV_CONF IPV4 PORT ECHO_DOMAIN   (run as root, inside the test's network namespace)
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "service/transport/proxy.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: lookup_ipv6_probe RESOLV_CONF IPV4 PORT ECHO_DOMAIN\n");
    return 2;
  }
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(argv[1], "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    std::fprintf(stderr, "mount namespace set-up failed: %s\n", std::strerror(errno));
    return 2;
  }
  namespace asio = boost::asio;
  asio::io_context io;
  const asio::ip::tcp::endpoint address(asio::ip::make_address(argv[2]), static_cast<unsigned short>(std::stoi(argv[3])));
  std::string line = "ERROR no answer";
  asio::co_spawn(
      io,
      [](asio::ip::tcp::endpoint a, std::string domain, std::string& out) -> asio::awaitable<void> {
        auto found = co_await service::transport::lookup_public_ipv6(a, domain);
        if (found) {
          out = "OK [" + found->address().to_string() + "]:" + std::to_string(found->port());
        } else {
          out = "ERROR " + found.error().message;
        }
      }(address, argv[4], line),
      asio::detached);
  io.run();
  std::printf("%s\n", line.c_str());
  return 0;
}
