// The --config-server value, any text: it either names a server the client can reach (a scheme the connectors
// know, the URL without its path, a token of UTF-8 text that is not empty) or fails with one of the start's own
// messages.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tarnwick/web_client/config_server_start.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velmora::testing_fuzz::text_of(data, size);
  auto target = tarnwick::web_client::parse_config_server(text, "config.tarnwick.example");
  if (target) {
    constexpr std::array<std::string_view, 8> kSchemes{"tcp", "udp", "unix", "http", "https", "ring", "txt", "srv"};
    bool known = false;
    for (std::string_view scheme : kSchemes) known = known || target->client_url.scheme() == scheme;
    VELMORA_FUZZ_CHECK(known);
    const std::string path = target->client_url.path();
    VELMORA_FUZZ_CHECK(path.empty() || path == "/");
    VELMORA_FUZZ_CHECK(!target->token.empty() && velmora::is_valid_utf8(target->token));
    return 0;
  }
  const std::string message = target.error().message();
  VELMORA_FUZZ_CHECK(message == "failed to parse config server URL" || message == "empty token" ||
                     message == "failed to decode config server token" ||
                     message.starts_with("unsupported config server scheme: "));
  return 0;
}
