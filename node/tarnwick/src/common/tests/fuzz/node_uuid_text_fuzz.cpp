// UUID texts (state files, configuration, the command line): an accepted text writes back to a text that reads
// as the same UUID, and a refusal always explains itself.
#include <cstddef>
#include <cstdint>

#include "tarnwick/common/uuid.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velmora::testing_fuzz::text_of(data, size);
  auto parsed = tarnwick::common::Uuid::parse(text);
  if (!parsed) {
    VELMORA_FUZZ_CHECK(!parsed.error().description().empty());
    return 0;
  }
  const std::string written = tarnwick::common::to_string(*parsed);
  VELMORA_FUZZ_CHECK(written.size() == 36);
  auto again = tarnwick::common::Uuid::parse(written);
  VELMORA_FUZZ_CHECK(again && *again == *parsed);
  return 0;
}
