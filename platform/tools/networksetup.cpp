// Stand-in of the network configuration tool for the one query the service makes:
//   networksetup -getmacaddress <device>
// prints "Ethernet Address: aa:bb:cc:dd:ee:ff (Device: <device>)" with the device's link-layer address as this
// process's network namespace lists it (the interface list, not /sys/class/net, which shows the namespace sysfs was
// mounted in). A device without a six-byte address prints "Ethernet Address: N/A (Device: <device>)"; an unknown
// device prints the platform tool's refusal and exits with 4.

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "-getmacaddress") return get_mac_address(argv[2]);
  std::fprintf(stderr, "Usage: networksetup -getmacaddress <hardwareport or device name>\n");
  return 64;
}
