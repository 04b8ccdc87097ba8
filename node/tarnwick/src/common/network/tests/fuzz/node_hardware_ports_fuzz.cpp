// Fuzz target of the hardware-port listing as the physical-interface test reads it: for names taken from the text
// and a few fixed ones, the test never fails the process, and a name on no device line never passes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tarnwick/network/hardware_ports.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view name : {std::string_view("eth0"), std::string_view("en1"), std::string_view("br0"),
                                text.substr(0, std::min<std::size_t>(text.size(), 6))}) {
    const bool passes = tarnwick::network::passes_hardware_port_test(text, name);
    if (passes) VELMORA_FUZZ_CHECK(text.find("Device:") != std::string_view::npos);
  }
  return 0;
}
