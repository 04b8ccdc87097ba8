// The JSON records the main window's calls hand the core, any bytes: every reader takes them without throwing, and
// what it accepts holds what the handlers rely on (no more ids than arrays in the text, peer ids that are UTF-8
// texts, an account list that reads back as an array, headers that are an object).

#include <algorithm>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "parlane_core/option_records.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace parlane = velmora::platform::parlane;
  const std::string_view text = velmora::testing_fuzz::text_of(data, size);
  const auto hwids = parlane::read_hardware_ids(text);
  VELMORA_FUZZ_CHECK(hwids.size() <= static_cast<std::size_t>(std::count(text.begin(), text.end(), '[')));
  if (auto ids = parlane::read_peer_id_filter(text)) {
    for (const std::string& id : *ids) VELMORA_FUZZ_CHECK(velmora::is_valid_utf8(id));
  }
  (void)parlane::is_complete_pair_request(text);
  if (auto accounts = parlane::read_account_list(text)) {
    VELMORA_FUZZ_CHECK(nlohmann::json::parse(*accounts, nullptr, false).is_array());
  }
  (void)parlane::is_cache_object(text);
  if (auto headers = parlane::read_request_headers(text)) {
    VELMORA_FUZZ_CHECK(headers->is_object());
    (void)headers->dump();
  }
  return 0;
}
