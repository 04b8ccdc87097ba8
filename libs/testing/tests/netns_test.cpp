/*
 * Builds throwaway networks of kernel namespaces and checks that real packets cross them. The
 * first test joins two namespaces directly and passes a datagram between sockets made in each; the
 * second puts a forwarding router between two subnets and pings across it. Namespaces are made
 * first, then links, then addresses, then routes, because later steps name what earlier ones
 * created.
 */
#include "velmora/testing/netns.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "velmora/testing/setup_error.hpp"

namespace velmora::testing {
namespace {

sockaddr_in address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

TEST(NetLab, TwoNamespacesOnAVethPairExchangeADatagram) {
  // Declared outside the inner scope so the name is still known once the lab has been destroyed
  // and its cleanup can be checked.
  std::string left_name;
  {
    NetLab lab;
    NetNs& left = lab.add_namespace("left");
    NetNs& right = lab.add_namespace("right");
    left_name = left.name();
    lab.add_veth(left, "veth0", right, "veth1");
    lab.add_address(left, "veth0", "10.77.0.1/24");
    lab.add_address(right, "veth1", "10.77.0.2/24");

    // The receiving socket is made inside `right` and keeps belonging to it on this thread.
    const int receiver = right.in([] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in bind_to = address("10.77.0.2", 40000);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to) != 0) throw TestSetupError("bind");
      // A lost datagram would otherwise block recvfrom forever; after 5 s it returns -1 and
      // ASSERT_GT fails instead.
      timeval timeout{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      return fd;
    });
    // The receiver is already bound, so the datagram waits in its queue until recvfrom is called
    // below.
    left.in([] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to = address("10.77.0.2", 40000);
      // sizeof counts the terminating NUL, so 16 bytes travel and the buffer can be compared as a
      // C string.
      const char message[] = "across the veth";
      ::sendto(fd, message, sizeof message, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ::close(fd);
    });
    char buffer[64] = {};
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(receiver, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    ::close(receiver);
    ASSERT_GT(n, 0) << "no datagram arrived";
    EXPECT_STREQ(buffer, "across the veth");
    char from_text[INET_ADDRSTRLEN];
    EXPECT_STREQ(::inet_ntop(AF_INET, &from.sin_addr, from_text, sizeof from_text), "10.77.0.1");

    // The machine's own namespace never sees these interfaces.
    EXPECT_EQ(left.run({"ip", "-o", "link", "show", "veth0"}).exit_code, 0);
    EXPECT_NE(run_process({"ip", "-o", "link", "show", "veth0"}).exit_code, 0);
  }
  EXPECT_FALSE(std::filesystem::exists("/var/run/netns/" + left_name)) << "namespace left behind";
}

TEST(NetLab, RoutedHopThroughABridgedRouter) {
  NetLab lab;
  NetNs& a = lab.add_namespace("a");
  NetNs& router = lab.add_namespace("router");
  NetNs& b = lab.add_namespace("b");
  lab.add_bridge(router, "br0");
  lab.add_veth(a, "eth0", router, "a0");
  lab.attach(router, "a0", "br0");
  lab.add_veth(b, "eth0", router, "b0");
  lab.add_address(a, "eth0", "10.78.1.2/24");
  lab.add_address(router, "br0", "10.78.1.1/24");
  lab.add_address(router, "b0", "10.78.2.1/24");
  lab.add_address(b, "eth0", "10.78.2.2/24");
  // The two ends sit in different /24 subnets, so the request needs the first default route and
  // the reply needs the second.
  lab.add_route(a, "default", "10.78.1.1");
  lab.add_route(b, "default", "10.78.2.1");
  lab.enable_forwarding(router);
  auto ping = a.run({"ping", "-c", "1", "-W", "5", "10.78.2.2"});
  EXPECT_EQ(ping.exit_code, 0) << ping.out << ping.err;
}

}  // namespace
}  // namespace velmora::testing
