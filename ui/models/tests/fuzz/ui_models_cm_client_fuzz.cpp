// A connected client's record over any text, as the core's client list and connection events carry it: what
// decodes is a JSON object with an integer "id", writes back as the same 21 values, and decodes again unchanged;
// text that is not a JSON object never decodes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/models/cm_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velmora::ui::models::Client;
  using velmora::ui::models::Json;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto client = Client::fromJsonText(text);
  const Json reference = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!reference.is_object()) {
    VELMORA_FUZZ_CHECK(!client.has_value());
    return 0;
  }
  if (!client) return 0;
  VELMORA_FUZZ_CHECK(reference["id"].is_number_integer() && reference["id"].get<std::int64_t>() == client->id);
  const Json written = client->toJson();
  VELMORA_FUZZ_CHECK(written.size() == 21);
  auto again = Client::fromJson(written);
  VELMORA_FUZZ_CHECK(again.has_value());
  VELMORA_FUZZ_CHECK(again->toJson() == written);
  VELMORA_FUZZ_CHECK(again->unreadChatMessageCount == 0);
  return 0;
}
