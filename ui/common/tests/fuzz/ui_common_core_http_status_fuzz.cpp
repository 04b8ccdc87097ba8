// The decoder of the core's HTTP status text over any text: " " is a running request, a JSON object with an
// integer "status_code" is an answer (its body the text "body", else empty), anything else a failure with a reason.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/common/core_http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto decoded = velmora::ui::common::decode_core_http_status(text);
  const nlohmann::json reference = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  const bool answer = reference.is_object() && reference.contains("status_code") &&
                      reference["status_code"].is_number_integer();
  VELMORA_FUZZ_CHECK(decoded.has_value() == (text == " " || answer));
  if (!decoded) {
    VELMORA_FUZZ_CHECK(!decoded.error().empty());
    return 0;
  }
  VELMORA_FUZZ_CHECK(decoded->running == (text == " "));
  if (answer) {
    VELMORA_FUZZ_CHECK(decoded->response.status == reference["status_code"].get<int>());
    const bool text_body = reference.contains("body") && reference["body"].is_string();
    VELMORA_FUZZ_CHECK(decoded->response.body == (text_body ? reference["body"].get<std::string>() : std::string()));
  }
  return 0;
}
