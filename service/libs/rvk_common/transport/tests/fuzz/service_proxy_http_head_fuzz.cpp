// The proxy reply's head parser on any text: it never reads past the text, a complete head is complete again on
// its own bytes with the same result, and no more than 16 fields are ever kept.

#include <cstddef>
#include <cstdint>

#include "service/transport/http_response_head.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = velmora::testing_fuzz::text_of(data, size);
  auto head = service::transport::parse_http_response_head(text, 16);
  if (!head) {
    VELMORA_FUZZ_CHECK(!service::transport::http_head_error_text(head.error()).empty());
    return 0;
  }
  VELMORA_FUZZ_CHECK(head->fields.size() <= 16);
  if (head->code) VELMORA_FUZZ_CHECK(*head->code <= 999);
  if (!head->complete) return 0;
  VELMORA_FUZZ_CHECK(head->consumed <= text.size());
  auto again = service::transport::parse_http_response_head(text.substr(0, head->consumed), 16);
  VELMORA_FUZZ_CHECK(again && again->complete && again->consumed == head->consumed);
  VELMORA_FUZZ_CHECK(again->code == head->code && again->reason == head->reason);
  VELMORA_FUZZ_CHECK(again->fields.size() == head->fields.size());
  for (const auto& field : head->fields) {
    VELMORA_FUZZ_CHECK(!field.name.empty());
    VELMORA_FUZZ_CHECK(field.value.find_first_of("\r\n") == std::string::npos);
  }
  return 0;
}
