// os-release text: any bytes give key/value pairs whose keys hold no "=" and no line break.
#include <cstddef>
#include <cstdint>

#include "tarnwick/web_client/config_server_start.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto values = tarnwick::web_client::parse_os_release(velmora::testing_fuzz::text_of(data, size));
  for (const auto& [key, value] : values) {
    VELMORA_FUZZ_CHECK(key.find('=') == std::string::npos);
    VELMORA_FUZZ_CHECK(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
  }
  return 0;
}
