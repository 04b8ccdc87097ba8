// WebSocket URLs from any text: what reaches the opening request (the "Host" field and the target) holds nothing
// that could end one of its lines, and an accepted URL names a host.

#include <cstddef>
#include <cstdint>

#include "service/transport/websocket.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = velmora::testing_fuzz::text_of(data, size);
  auto endpoint = service::transport::parse_websocket_url(text);
  if (!endpoint) {
    VELMORA_FUZZ_CHECK(endpoint.error().text.starts_with("URL error: "));
    return 0;
  }
  VELMORA_FUZZ_CHECK(endpoint->scheme == "ws" || endpoint->scheme == "wss");
  // A URL may name port 0 ("ws://host:0/"): that connect fails like any other refused one.
  VELMORA_FUZZ_CHECK(!endpoint->host.empty());
  VELMORA_FUZZ_CHECK(endpoint->target.starts_with("/"));
  for (unsigned char c : endpoint->host_field) VELMORA_FUZZ_CHECK(c > 0x20 && c != 0x7f);
  for (unsigned char c : endpoint->target) VELMORA_FUZZ_CHECK(c > 0x20 && c != 0x7f);
  VELMORA_FUZZ_CHECK(endpoint->host_field.find('@') == std::string::npos);
  // The field ends where the parser ends the authority: no backslash, "/", "?" or "#" is part of it.
  VELMORA_FUZZ_CHECK(endpoint->host_field.find_first_of("\\/?#") == std::string::npos);
  return 0;
}
