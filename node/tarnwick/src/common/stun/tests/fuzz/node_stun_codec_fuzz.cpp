// Fuzz target of the STUN decoder: any bytes either fail to decode or decode to a message that encodes and decodes
// back to the same message.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tarnwick/stun/stun_codec.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick::stun;
  auto decoded = decode_stun_message(std::span<const std::uint8_t>(data, size));
  if (!decoded) {
    (void)debug_string(decoded.error());
    return 0;
  }
  (void)debug_string(decoded.value());
  auto encoded = encode_stun_message(decoded.value());
  VELMORA_FUZZ_CHECK(encoded);  // a decoded message always fits
  auto again = decode_stun_message(*encoded);
  VELMORA_FUZZ_CHECK(again && again.value() == decoded.value());
  return 0;
}
