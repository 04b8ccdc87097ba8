// The JSON texts a session hands the core, any bytes: every reader takes them without throwing, and what it
// accepts holds what the session families rely on (a message is an object, ids and descriptions are UTF-8 texts
// that a JSON answer can carry, a description names only its three members).

#include <cstdint>
#include <string_view>

#include "parlane_core/session_records.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace parlane = velmora::platform::parlane;
  const std::string_view text = velmora::testing_fuzz::text_of(data, size);
  if (auto message = parlane::read_input_message(text)) {
    VELMORA_FUZZ_CHECK(message->is_object());
    (void)message->dump();
  }
  const std::string id = parlane::read_request_id(text);
  VELMORA_FUZZ_CHECK(velmora::is_valid_utf8(id));
  if (auto info = parlane::read_peer_info(text)) {
    for (const auto& [key, value] : *info) {
      VELMORA_FUZZ_CHECK(key == "username" || key == "hostname" || key == "platform");
      VELMORA_FUZZ_CHECK(velmora::is_valid_utf8(value));
    }
  }
  return 0;
}
