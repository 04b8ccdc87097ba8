// Fuzz target of the route tool's output as the P2P binding reads it: the interface name it finds is a trimmed
// piece of one line of the text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tarnwick/network/p2p_bind.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto name = tarnwick::network::route_output_interface(text);
  if (name) {
    VELMORA_FUZZ_CHECK(name->find('\n') == std::string::npos);
    VELMORA_FUZZ_CHECK(text.find(*name) != std::string_view::npos);
  }
  return 0;
}
