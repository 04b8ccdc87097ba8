// Hex decoding of any text: what is read writes back as the same digits (in lower case), and every text refused has
// an odd length or a character that is no hex digit.

#include <cstddef>
#include <cstdint>
#include <string>

#include "velmora/base/hex.hpp"
#include "velmora/base/text_case.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velmora::testing_fuzz::text_of(data, size);
  const auto bytes = velmora::from_hex(text);
  bool all_digits = true;
  for (const char c : text) all_digits = all_digits && velmora::hex_value(c) >= 0;
  VELMORA_FUZZ_CHECK(bytes.has_value() == (all_digits && text.size() % 2 == 0));
  if (bytes) {
    VELMORA_FUZZ_CHECK(velmora::to_hex(*bytes) == velmora::ascii_lower(text));
    VELMORA_FUZZ_CHECK(velmora::to_hex(*bytes, velmora::HexCase::Upper) == velmora::ascii_upper(text));
  }
  return 0;
}
