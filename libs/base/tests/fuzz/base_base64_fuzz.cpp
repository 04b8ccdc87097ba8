// Base64 decoding of any text in both forms: a canonical text is exactly what encoding its bytes gives back, the
// property-list form reads every canonical text alike, and a refusal names a place inside the text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "velmora/base/base64.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velmora::testing_fuzz::text_of(data, size);
  const auto canonical = velmora::base64_decode(text);
  const auto lenient = velmora::base64_decode(text, velmora::Base64Form::PropertyList);
  if (canonical) {
    VELMORA_FUZZ_CHECK(velmora::base64_encode(*canonical) == text);
    VELMORA_FUZZ_CHECK(lenient && *lenient == *canonical);
  } else {
    VELMORA_FUZZ_CHECK(canonical.error().offset <= text.size());
    VELMORA_FUZZ_CHECK(!canonical.error().message().empty());
  }
  if (lenient) {
    VELMORA_FUZZ_CHECK(lenient->size() <= text.size() * 3 / 4);
    // Its bytes have a canonical text, which reads back to them.
    const auto again = velmora::base64_decode(velmora::base64_encode(*lenient));
    VELMORA_FUZZ_CHECK(again && *again == *lenient);
  } else {
    VELMORA_FUZZ_CHECK(lenient.error().offset <= text.size());
  }
  return 0;
}
