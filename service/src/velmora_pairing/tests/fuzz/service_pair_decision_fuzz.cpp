// The decision reader with any bytes, in both of its modes, and the controller test of a decision text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/pairing/pairing_requests.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto strict = service::pairing::parse_decision(text, false);
  auto lenient = service::pairing::parse_decision(text, true);
  // What the strict reader takes, the lenient one takes too, with the same values.
  if (strict && (!lenient || lenient->id != strict->id || lenient->allow != strict->allow)) std::abort();
  (void)service::pairing::is_controller_decision(text);
  return 0;
}
