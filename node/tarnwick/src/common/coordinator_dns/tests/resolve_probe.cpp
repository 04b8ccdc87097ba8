// A test's probe, run in a namespace of the test's making: resolves one URL as a tunnel does (pick_url_socket_addr,
// IPv4) with the coordinator fallback set up from its arguments, and prints the address it picked each time.
//   resolve_probe <url> <coordinator host> <resolver url> <ca file> <times>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <string>

#include "tarnwick/coordinator_dns/coordinator_dns.hpp"
#include "tarnwick/tunnel/resolve.hpp"
#include "velmora/testing/run_coro.hpp"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <url> <host> <resolver url> <ca file> <times>\n", argv[0]);
    return 2;
  }
  tarnwick::coordinator_dns::set_coordinator_dns_settings({argv[2], argv[3], argv[4]});
  auto url = tarnwick::tunnel::Url::parse(argv[1]);
  if (!url) {
    std::fprintf(stderr, "bad url: %s\n", url.error().c_str());
    return 2;
  }
  boost::asio::io_context io;
  for (int i = 0, n = std::stoi(argv[5]); i < n; ++i) {
    auto picked = velmora::testing::run_coro(io, tarnwick::tunnel::pick_url_socket_addr(*url, tarnwick::tunnel::IpVersion::V4));
    if (!picked) {
      std::printf("error %s\n", picked.error().message().c_str());
      return 1;
    }
    std::printf("%s:%u\n", picked->address().to_string().c_str(), static_cast<unsigned>(picked->port()));
  }
  return 0;
}
