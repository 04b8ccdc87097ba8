// The custom client configuration's decoder with any text: Base64, signature, JSON and the settings maps.
#include <cstdint>
#include <string_view>

#include "service/common/custom_client_config.hpp"
#include "service/config/testing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // With the test key of the unit tests, so that a corpus entry signed by it reaches the JSON and the maps.
  service::common::apply_custom_client_config(text, "6kpsY+KcUgq+9VB7Ey7F+ZVHdq6+vnuSQh7qaRRG0iw=");
  service::config::testing::reset_config_store();
  return 0;
}
