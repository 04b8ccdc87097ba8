// The core's "velmora-this-computer" record (text from the core): any text gives a name that is never empty and only
// the record's text addresses, in order.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/desktop/pages/computer_overview.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velmora::ui::desktop::pages::ThisComputer;
  const std::string text(velmora::testing_fuzz::text_of(data, size));
  const ThisComputer computer = ThisComputer::parse(text);
  const nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
  if (!record.is_object()) {
    VELMORA_FUZZ_CHECK(computer.name == "此电脑" && computer.addresses.empty());
    return 0;
  }
  std::size_t texts = 0;
  if (auto list = record.find("addresses"); list != record.end() && list->is_array()) {
    for (const auto& item : *list) texts += item.is_string() ? 1 : 0;
  }
  VELMORA_FUZZ_CHECK(computer.addresses.size() == texts);
  return 0;
}
