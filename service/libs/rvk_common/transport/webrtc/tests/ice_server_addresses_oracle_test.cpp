// ICE server hosts resolved before an agent is made, against Python's socket.getaddrinfo (the first UDP address
// it gives for the name).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "service/webrtc/ice_server_addresses.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/run_coro.hpp"

namespace service::webrtc {
namespace {

std::string python_first_address(const std::string& host) {
  auto python = velmora::testing::run_python(
      "import socket,sys\n"
      "host = sys.stdin.read()\n"
      "address = socket.getaddrinfo(host, 3478, type=socket.SOCK_DGRAM)[0][4][0]\n"
      "print(('[%s]' % address) if ':' in address else address, end='')\n",
      {}, host);
  if (python.exit_code != 0) throw std::runtime_error("python getaddrinfo failed: " + python.err);
  return python.out;
}

TEST(IceServerAddresses, HostsBecomeTheAddressesTheResolverGives) {
  const std::string localhost = python_first_address("localhost");
  const struct {
    std::vector<std::string> urls;
    std::vector<std::string> resolved;  // empty: the entry is left out
  } cases[] = {
      {{"stun:localhost:3478"}, {"stun:" + localhost + ":3478"}},
      {{"turn:192.0.2.7:3478", "turns:[2001:db8::7]:5349"}, {"turn:192.0.2.7:3478", "turns:[2001:db8::7]:5349"}},
      {{"stun:[::ffff:192.0.2.1]:19302"}, {"stun:[::ffff:192.0.2.1]:19302"}},
      // RFC 6761 keeps .invalid from ever resolving.
      {{"stun:nothing-here.invalid:3478", "stun:127.0.0.1:3478"}, {"stun:127.0.0.1:3478"}},
      {{"turn:nothing-here.invalid:3478"}, {}},
  };
  boost::asio::io_context io;
  for (const auto& c : cases) {
    auto resolved = velmora::testing::run_coro(
        io, resolve_ice_server_hosts({IceServer{c.urls, "user", "secret"}}));
    if (c.resolved.empty()) {
      EXPECT_TRUE(resolved.empty()) << c.urls[0];
      continue;
    }
    ASSERT_EQ(resolved.size(), 1u) << c.urls[0];
    EXPECT_EQ(resolved[0], (IceServer{c.resolved, "user", "secret"})) << c.urls[0];
  }
}

TEST(IceServerAddresses, OnlyNumericHostsAreTakenWithoutALookup) {
  EXPECT_EQ(numeric_host("192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(numeric_host("[2001:db8::1]"), "2001:db8::1");
  EXPECT_EQ(numeric_host("localhost"), std::nullopt);
  EXPECT_EQ(numeric_host("stun.example"), std::nullopt);
}

}  // namespace
}  // namespace service::webrtc
