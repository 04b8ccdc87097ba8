// NetworkConfig conversion over any wire bytes that decode as a NetworkConfig: it converts or fails with a
// message, and a converted configuration renders and reads back.

#include <cstddef>
#include <cstdint>

#include "tarnwick/launcher/network_config.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ::api::manage::NetworkConfig request;
  if (!request.ParseFromArray(data, static_cast<int>(size))) return 0;
  auto converted = tarnwick::launcher::network_config_to_toml(request);
  if (!converted) {
    VELMORA_FUZZ_CHECK(!converted.error().message().empty());
    return 0;
  }
  auto again = tarnwick::config::TomlConfigLoader::new_from_str((*converted)->dump());
  VELMORA_FUZZ_CHECK(again.has_value());
  VELMORA_FUZZ_CHECK((*again)->get_id() == (*converted)->get_id());
  return 0;
}
