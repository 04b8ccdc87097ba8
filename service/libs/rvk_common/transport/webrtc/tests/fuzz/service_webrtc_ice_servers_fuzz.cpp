// The option "ice-servers" as any text: the list is never empty, every URL is "scheme:host:port" with one of the
// four schemes, and a TURN entry always carries both credentials.

#include <cstddef>
#include <cstdint>
#include <string>

#include "service/webrtc/ice_servers.hpp"
#include "velmora/log/log.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::log::set_fallback(velmora::log::Fallback::Discard);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto servers = service::webrtc::ice_servers_from_option(velmora::testing_fuzz::text_of(data, size));
  VELMORA_FUZZ_CHECK(!servers.empty());
  for (const auto& server : servers) {
    VELMORA_FUZZ_CHECK(!server.urls.empty());
    for (const auto& url : server.urls) {
      const bool turn = url.starts_with("turn:") || url.starts_with("turns:");
      VELMORA_FUZZ_CHECK(turn || url.starts_with("stun:") || url.starts_with("stuns:"));
      VELMORA_FUZZ_CHECK(url.rfind(':') > url.find(':'));
      if (turn) VELMORA_FUZZ_CHECK(!server.username.empty() && !server.credential.empty());
    }
  }
  return 0;
}
