// UTF-8 decoding of any bytes: the strict check, the stepper, lossy conversion and decoding to code points agree
// with each other, and well-formed text survives every one of them unchanged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "velmora/base/utf8.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = velmora::testing_fuzz::text_of(data, size);

  const std::string lossy = velmora::to_utf8_lossy(bytes);
  VELMORA_FUZZ_CHECK(velmora::is_valid_utf8(lossy));

  // Decoding to code points and writing them out again is the lossy conversion.
  const std::u32string code_points = velmora::decode_utf8(bytes);
  std::string written;
  for (const char32_t cp : code_points) velmora::append_utf8(written, cp);
  VELMORA_FUZZ_CHECK(written == lossy);
  VELMORA_FUZZ_CHECK(velmora::utf8_length(lossy) == code_points.size());

  // The first fault ends a well-formed prefix, and the stepper reaches it in whole steps.
  const auto fault = velmora::first_utf8_fault(bytes);
  const std::size_t valid_up_to = fault ? fault->valid_up_to : bytes.size();
  VELMORA_FUZZ_CHECK(velmora::is_valid_utf8(bytes.substr(0, valid_up_to)));
  std::size_t i = 0;
  while (i < valid_up_to) {
    const velmora::Utf8Step step = velmora::next_utf8(bytes, i);
    VELMORA_FUZZ_CHECK(step.ok && step.length >= 1 && step.length <= 4);
    VELMORA_FUZZ_CHECK(velmora::utf8_sequence_length(bytes, i) == step.length);
    i += step.length;
  }
  VELMORA_FUZZ_CHECK(i == valid_up_to);
  if (fault) {
    const velmora::Utf8Step step = velmora::next_utf8(bytes, valid_up_to);
    VELMORA_FUZZ_CHECK(!step.ok);
    VELMORA_FUZZ_CHECK(fault->error_len ? step.length == *fault->error_len : step.length == 0);
    VELMORA_FUZZ_CHECK(lossy != bytes);
  } else {
    VELMORA_FUZZ_CHECK(lossy == bytes);
  }
  return 0;
}
