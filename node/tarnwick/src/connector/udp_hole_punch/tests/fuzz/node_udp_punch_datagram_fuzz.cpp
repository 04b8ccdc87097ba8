// Received datagram bytes (as cut by the 24-byte receive buffer): an id is recognised only in a 24-byte datagram of
// type 5 with length 16, and then it is the first four bytes read little-endian.
#include <cstddef>
#include <cstdint>

#include "tarnwick/udp_hole_punch/socket_array.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t cut = size < 24 ? size : 24;
  const auto tid = tarnwick::udp_hole_punch::punch_datagram_tid({data, cut});
  if (tid) {
    VELMORA_FUZZ_CHECK(cut == 24 && data[4] == 5 && data[6] == 16 && data[7] == 0);
    VELMORA_FUZZ_CHECK(*tid == (std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 | std::uint32_t{data[2]} << 16 |
                                std::uint32_t{data[3]} << 24));
  }
  return 0;
}
