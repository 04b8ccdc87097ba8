// A session window's method arguments over any text: the log form never holds a secret value of a JSON object,
// and the two requests read only from objects with the members they need, reading the same from their own JSON form.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/models/window_method_args.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::ui::models;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json reference = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  const std::string logged = maskedWindowArguments(text);
  if (reference.is_object()) {
    const nlohmann::json again = nlohmann::json::parse(logged, nullptr, /*allow_exceptions=*/false);
    VELMORA_FUZZ_CHECK(again.is_object());
    for (const char* secret : {"password", "connToken", "switch_uuid"}) {
      if (reference.contains(secret) && !reference[secret].is_null()) VELMORA_FUZZ_CHECK(again[secret] == "***");
    }
  }
  if (auto cached = parseCachedSessionRequest(text)) {
    VELMORA_FUZZ_CHECK(reference.is_object() && reference["id"].is_string());
    auto back = parseCachedSessionRequest(nlohmann::json{{"id", cached->id}, {"close", cached->close}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace));
    VELMORA_FUZZ_CHECK(back && back->close == cached->close);
  }
  if (auto display = parseDisplaySessionRequest(text)) {
    VELMORA_FUZZ_CHECK(reference.is_object() && reference["display"].is_number_integer());
    auto back = parseDisplaySessionRequest(nlohmann::json{{"id", "x"}, {"display", display->display}}.dump());
    VELMORA_FUZZ_CHECK(back && back->display == display->display);
  }
  if (tabTransferAllowed(text, 3, {"taken"}, 7)) {
    // Only an object from the sender's window for a new peer passes.
    VELMORA_FUZZ_CHECK(reference.is_object() && reference["tab_window_id"] == 7 && reference["id"].is_string() &&
                       reference["id"] != "taken" && reference["session_id"].is_string());
    VELMORA_FUZZ_CHECK(reference["session_id"].get<std::string>().size() == 36);
  }
  return 0;
}
