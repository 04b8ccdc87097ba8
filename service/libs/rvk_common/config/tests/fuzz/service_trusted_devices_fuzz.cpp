// The stored list of trusted devices over any text: a list it reads writes out to the compact form, which reads
// back to the same list and is written alike again.

#include <cstddef>
#include <cstdint>
#include <string>

#include "service/config/trusted_device.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto devices = service::config::trusted_devices_from_json(velmora::testing_fuzz::text_of(data, size));
  if (!devices) return 0;
  const std::string written = service::config::trusted_devices_to_json(*devices);
  auto again = service::config::trusted_devices_from_json(written);
  VELMORA_FUZZ_CHECK(again.has_value());
  VELMORA_FUZZ_CHECK(*again == *devices);
  VELMORA_FUZZ_CHECK(service::config::trusted_devices_to_json(*again) == written);
  return 0;
}
