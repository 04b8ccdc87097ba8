// Stand-in of the routing tool for the one query the service makes:
//   route -n get default
// The default route is read from this process's own view of the IPv4 route table (/proc/self/net/route, so a
// process in another network namespace sees that namespace's routes) and printed in the shape the platform's tool
// uses, one "name: value" line each, the interface on the line "  interface: <name>". Without a default route the
// tool says so on standard error and exits with 1, as the real one does.

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

struct DefaultRoute {
  std::string interface_name;
  std::string gateway;  // dotted quad, empty for a route without gateway
  bool has_gateway = false;
};

// The first up route with destination and mask 0 (the table's order is the kernel's lookup order).
bool find_default_route(DefaultRoute& route) {
  std::ifstream in("/proc/self/net/route");
  std::string line;
  if (!std::getline(in, line)) return false;  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    const unsigned long flag_bits = std::strtoul(flags.c_str(), nullptr, 16);
    if (destination != "00000000" || mask != "00000000" || (flag_bits & 0x1UL) == 0) continue;
    route.interface_name = iface;
    route.has_gateway = (flag_bits & 0x2UL) != 0;
    // The table holds the address in the machine's byte order, as a 32-bit hexadecimal number.
    in_addr address{};
    address.s_addr = static_cast<in_addr_t>(std::strtoul(gateway.c_str(), nullptr, 16));
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, text, sizeof text) != nullptr) route.gateway = text;
    return true;
  }
  return false;
}

int interface_mtu(const std::string& name) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  const int mtu = ::ioctl(fd, SIOCGIFMTU, &request) == 0 ? request.ifr_mtu : 0;
  ::close(fd);
  return mtu;
}

int get_default() {
  DefaultRoute route;
  if (!find_default_route(route)) {
    std::fprintf(stderr, "route: writing to routing socket: not in table\n");
    return 1;
  }
  std::printf("   route to: default\n");
  std::printf("destination: default\n");
  std::printf("       mask: default\n");
  if (route.has_gateway) std::printf("    gateway: %s\n", route.gateway.c_str());
  std::printf("  interface: %s\n", route.interface_name.c_str());
  std::printf("      flags: <UP,%sDONE,STATIC,PRCLONING>\n", route.has_gateway ? "GATEWAY," : "");
  std::printf(" recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n");
  std::printf("       0         0         0         0         0         0  %7d         0 \n",
              interface_mtu(route.interface_name));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "-n" && std::string_view(argv[2]) == "get" &&
      std::string_view(argv[3]) == "default") {
    return get_default();
  }
  std::fprintf(stderr, "usage: route -n get default\n");
  return 64;
}
