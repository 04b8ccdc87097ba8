// Percent-decoding of any text: the forgiving reader never grows the text and reads back what any writer makes; the
// exact reader refuses what its writer would not write and reads its writer's texts to the same bytes as the
// forgiving one.

#include <cstddef>
#include <cstdint>
#include <string>

#include "velmora/base/percent_encoding.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velmora::testing_fuzz::text_of(data, size);
  const std::string decoded = velmora::percent_decode(text);
  VELMORA_FUZZ_CHECK(decoded.size() <= text.size());
  VELMORA_FUZZ_CHECK(velmora::percent_decode(text, velmora::PlusSign::Space).size() == decoded.size());

  // Any bytes, written by a writer, read back by both readers.
  const velmora::ByteSet kept = velmora::kUriUnreserved | velmora::ByteSet("/");
  for (const velmora::HexCase letters : {velmora::HexCase::Upper, velmora::HexCase::Lower}) {
    const std::string written = velmora::percent_encode(text, kept, letters);
    VELMORA_FUZZ_CHECK(velmora::percent_decode(written) == text);
    const auto exact = velmora::percent_decode_exact(written, kept, letters);
    VELMORA_FUZZ_CHECK(exact && *exact == text);
  }

  const auto exact = velmora::percent_decode_exact(text, kept);
  if (exact) {
    VELMORA_FUZZ_CHECK(*exact == decoded);
  } else {
    // Some byte is neither kept nor the start of an upper-case escape.
    bool refusable = false;
    for (std::size_t i = 0; i < text.size() && !refusable; ++i) {
      if (text[i] == '%') {
        refusable = i + 2 >= text.size() || velmora::hex_value(text[i + 1], velmora::HexCase::Upper) < 0 ||
                    velmora::hex_value(text[i + 2], velmora::HexCase::Upper) < 0;
        i += 2;
      } else {
        refusable = !kept.contains(text[i]);
      }
    }
    VELMORA_FUZZ_CHECK(refusable);
  }
  return 0;
}
