// The filter's reading of a peer's packet on any bytes: no read past the packet, and a key only for IPv4.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tarnwick/gateway/socks5_entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto key = tarnwick::gateway::socks5::packet_key(std::span<const std::uint8_t>(data, size));
  if (key && (size < 20 || (data[0] >> 4) != 4)) std::abort();
  if (key) (void)tarnwick::gateway::socks5::entry_debug(key->entry);
  return 0;
}
