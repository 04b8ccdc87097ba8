// The peer-list load event's "peers" text over any bytes: the empty text is an empty list; a JSON list whose
// elements are all peer objects gives one peer per element, in order; anything else is refused. The ids of the
// comma lists split back into the text they came from.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/models/peers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto decoded = velmora::ui::models::decode_peers(text);
  if (text.empty()) {
    VELMORA_FUZZ_CHECK(decoded && decoded->empty());
  } else {
    const auto reference = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!reference.is_array()) VELMORA_FUZZ_CHECK(!decoded);
    if (decoded) {
      VELMORA_FUZZ_CHECK(reference.is_array() && decoded->size() == reference.size());
      for (std::size_t i = 0; i < decoded->size(); ++i) {
        VELMORA_FUZZ_CHECK(reference[i].is_object() && (*decoded)[i].id == reference[i].value("id", std::string()));
      }
    }
  }
  const auto ids = velmora::ui::models::split_ids(text);
  std::string joined;
  for (std::size_t i = 0; i < ids.size(); ++i) joined += (i ? "," : "") + ids[i];
  VELMORA_FUZZ_CHECK(joined == text);
  return 0;
}
