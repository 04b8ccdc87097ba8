// Stand-in of the network configuration tool for the queries the programs make:
//   networksetup -getmacaddress <device>
// prints "Ethernet Address: aa:bb:cc:dd:ee:ff (Device: <device>)" with the device's link-layer address as this
// process's network namespace lists it (the interface list, not /sys/class/net, which shows the namespace sysfs was
// mounted in). A device without a six-byte address prints "Ethernet Address: N/A (Device: <device>)"; an unknown
// device prints the platform tool's refusal and exits with 4.
//   networksetup -listallhardwareports
// prints one block per device of the namespace except loopback, in the interface list's order: Ethernet-type
// devices (veth included) as hardware ports, "Hardware Port: Ethernet", "Device: <name>", "Ethernet Address:
// <address>"; bridges, TUN/TAP and devices without a link-layer address of their own with "Virtual Interface:
// <kind>" as the line after their device line. The kernel's driver name tells a bridge or a TAP from a veth.

#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <net/if_arp.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// 1: found with six bytes, 0: found without, -1: no such device.
int link_address(const std::string& device, unsigned char (&address)[6]) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return -1;
  int found = -1;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr || device != entry->ifa_name) continue;
    if (found < 0) found = 0;
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    sockaddr_ll link{};
    std::memcpy(&link, entry->ifa_addr, sizeof link);
    if (link.sll_halen != 6) continue;
    std::memcpy(address, link.sll_addr, 6);
    found = 1;
    break;
  }
  ::freeifaddrs(list);
  return found;
}

int get_mac_address(const std::string& device) {
  unsigned char address[6] = {};
  switch (link_address(device, address)) {
    case 1:
      std::printf("Ethernet Address: %02x:%02x:%02x:%02x:%02x:%02x (Device: %s)\n", address[0], address[1], address[2],
                  address[3], address[4], address[5], device.c_str());
      return 0;
    case 0:
      std::printf("Ethernet Address: N/A (Device: %s)\n", device.c_str());
      return 0;
    default:
      std::printf("%s is not a hardware port or the hardware port does not exist.\n", device.c_str());
      std::printf("** Error: The parameters were not valid.\n");
      return 4;
  }
}

// The kernel driver's name ("veth", "bridge", "tun", ...), empty when the device does not say.
std::string driver_of(const std::string& device) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifreq request{};
  std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", device.c_str());
  request.ifr_data = reinterpret_cast<char*>(&info);
  const bool known = ::ioctl(fd, SIOCETHTOOL, &request) == 0;
  ::close(fd);
  return known ? std::string(info.driver, strnlen(info.driver, sizeof info.driver)) : std::string();
}

int list_all_hardware_ports() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    std::fprintf(stderr, "** Error: the interface list cannot be read.\n");
    return 1;
  }
  std::printf("\n");
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr || entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    if ((entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    sockaddr_ll link{};
    std::memcpy(&link, entry->ifa_addr, sizeof link);
    const std::string name = entry->ifa_name;
    const std::string driver = driver_of(name);
    const bool ethernet = link.sll_hatype == ARPHRD_ETHER && link.sll_halen == 6 && driver != "bridge" && driver != "tun";
    if (ethernet) {
      std::printf("Hardware Port: Ethernet\nDevice: %s\nEthernet Address: %02x:%02x:%02x:%02x:%02x:%02x\n\n",
                  name.c_str(), link.sll_addr[0], link.sll_addr[1], link.sll_addr[2], link.sll_addr[3],
                  link.sll_addr[4], link.sll_addr[5]);
    } else {
      const std::string kind = driver.empty() ? "other" : driver;
      std::printf("Hardware Port: %s\nDevice: %s\nVirtual Interface: %s\n\n", kind.c_str(), name.c_str(),
                  kind.c_str());
    }
  }
  ::freeifaddrs(list);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "-getmacaddress") return get_mac_address(argv[2]);
  if (argc == 2 && std::string_view(argv[1]) == "-listallhardwareports") return list_all_hardware_ports();
  std::fprintf(stderr, "Usage: networksetup -getmacaddress <hardwareport or device name>\n"
                       "       networksetup -listallhardwareports\n");
  return 64;
}
