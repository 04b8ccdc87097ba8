// Arbitrary bytes as a run of IPv4 fragments from peers: the first byte of each record gives its length, the next
// two its source's last octet and whether to sweep; completed datagrams are fed to the composer again.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarnwick/gateway/ip_reassembler.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick::gateway;
  velmora::async::ManualClock clock;
  IpReassembler reassembler(ReassemblyLimits{.datagrams_per_source = 4, .fragments_per_datagram = 8, .bytes = 4096},
                            clock);
  const velmora::net::Ipv4Addr destination{{10, 77, 0, 5}};
  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::size_t length = std::size_t{data[at]} * 8 + data[at + 1] % 8;
    const velmora::net::Ipv4Addr source{{10, 144, 0, data[at + 2]}};
    at += 3;
    const std::size_t take = length < size - at ? length : size - at;
    std::span<const std::uint8_t> packet(data + at, take);
    at += take;
    if (packet.size() < 20) {
      clock.advance(std::chrono::seconds(data[at - 1] % 16));
      (void)reassembler.remove_expired();
      continue;
    }
    if (auto whole = reassembler.add_fragment(source, destination, packet)) {
      std::vector<std::uint8_t> buffer(20 + whole->size());
      std::copy(whole->begin(), whole->end(), buffer.begin() + 20);
      compose_ipv4_packets(buffer, whole->size(), 1280, destination, source, 17, 1,
                           [](std::span<const std::uint8_t> out) { (void)out; });
    }
  }
  return 0;
}
