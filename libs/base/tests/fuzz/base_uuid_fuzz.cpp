// UUID parsing of any text: what is read is written in the canonical form, which both readers read back to the same
// bytes; the hyphenated-only reader reads nothing the other does not, and a refusal says where or what.

#include <cstddef>
#include <cstdint>
#include <string>

#include "velmora/base/uuid.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velmora::testing_fuzz::text_of(data, size);
  const auto any = velmora::parse_uuid(text);
  const auto hyphenated = velmora::parse_uuid(text, velmora::UuidForms::Hyphenated);
  if (hyphenated) {
    VELMORA_FUZZ_CHECK(text.size() == 36);
    VELMORA_FUZZ_CHECK(any && *any == *hyphenated);
  }
  if (any) {
    const std::string written = velmora::uuid_text(*any);
    VELMORA_FUZZ_CHECK(written.size() == 36);
    const auto again = velmora::parse_uuid(written, velmora::UuidForms::Hyphenated);
    VELMORA_FUZZ_CHECK(again && *again == *any);
  } else {
    const auto& error = any.error();
    VELMORA_FUZZ_CHECK(!error.message().empty());
    if (error.kind == velmora::UuidParseError::Kind::InvalidCharacter) {
      VELMORA_FUZZ_CHECK(error.position >= 1 && error.position <= text.size());
      VELMORA_FUZZ_CHECK(!error.found_character.empty());
    }
  }
  return 0;
}
