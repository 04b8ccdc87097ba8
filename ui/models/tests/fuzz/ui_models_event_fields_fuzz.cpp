// The fields of flat events over any text: whenever they take a text, the JSON parser takes it too and reads the
// same object (same keys in the same order, same values and number kinds), and each key's text is text_field's.

#include <cstddef>
#include <cstdint>
#include <string>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/models/event_fields.hpp"
#include "velmora/ui/models/ffi_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velmora::ui::models::EventFields;
  using velmora::ui::models::Json;
  const std::string text(reinterpret_cast<const char*>(data), size);
  EventFields fields;
  if (!fields.read(text)) {
    VELMORA_FUZZ_CHECK(fields.fields().empty());
    return 0;
  }
  const Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  VELMORA_FUZZ_CHECK(!parsed.is_discarded() && parsed.is_object());
  const Json ours = fields.toJson();
  VELMORA_FUZZ_CHECK(ours.dump() == parsed.dump());
  VELMORA_FUZZ_CHECK(fields.fields().size() == parsed.size());
  for (const auto& [key, value] : parsed.items()) {
    VELMORA_FUZZ_CHECK(fields.text(key) == velmora::ui::models::text_field(parsed, key));
  }
  return 0;
}
