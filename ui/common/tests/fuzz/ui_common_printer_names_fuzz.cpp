// The core's printer list and the account server's response bodies over any bytes: the list never offers the
// app's own printer, a text that is no JSON array gives no printers and one log line, an array gives one name per
// element that is not the app's printer; a body always decodes, and decoding its decoding changes nothing.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/common/options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const std::string kOwnPrinter = "Velmora Printer";
  int log_lines = 0;
  const auto printers =
      velmora::ui::common::parse_printer_names(text, "Velmora", [&](const std::string&) { ++log_lines; });
  for (const std::string& name : printers) VELMORA_FUZZ_CHECK(name != kOwnPrinter);
  const nlohmann::json reference = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (text.empty()) {
    VELMORA_FUZZ_CHECK(printers.empty() && log_lines == 0);
  } else if (!reference.is_array()) {
    VELMORA_FUZZ_CHECK(printers.empty() && log_lines == 1);
  } else {
    std::size_t offered = 0;
    for (const auto& element : reference) offered += element == kOwnPrinter ? 0 : 1;
    VELMORA_FUZZ_CHECK(printers.size() == offered && log_lines == 0);
  }

  const std::string body = velmora::ui::common::decode_http_response(text);
  VELMORA_FUZZ_CHECK(velmora::ui::common::decode_http_response(body) == body);
  return 0;
}
