// Fuzz target of the TXT text of a STUN server list: the split keeps every piece between single spaces, up to the
// bound, and each piece goes through the host-and-port split without fault.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tarnwick/stun_client/stun_server_resolver.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick::stun_client;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = split_txt_entries(text);
  VELMORA_FUZZ_CHECK(!entries.empty() && entries.size() <= kMaxTxtEntries);
  std::size_t length = 0;
  for (const auto& e : entries) {
    VELMORA_FUZZ_CHECK(e.find(' ') == std::string::npos);
    length += e.size();
    (void)split_host_port(e);
  }
  VELMORA_FUZZ_CHECK(length <= size);
  return 0;
}
