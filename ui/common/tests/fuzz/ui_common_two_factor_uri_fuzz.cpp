// The core's two-factor provisioning text: the secret shown beside the QR code is the text after the first
// "secret=" that is followed by something other than "&", up to the next "&" or the end; without one there is none.

#include <cstdint>
#include <string>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/common/two_factor_dialogs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string uri(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> secret = velmora::ui::common::provisioning_secret(uri);
  std::size_t first = std::string::npos;
  for (std::size_t at = uri.find("secret="); at != std::string::npos; at = uri.find("secret=", at + 1)) {
    if (at + 7 < uri.size() && uri[at + 7] != '&') {
      first = at;
      break;
    }
  }
  if (first == std::string::npos) {
    VELMORA_FUZZ_CHECK(!secret);
    return 0;
  }
  VELMORA_FUZZ_CHECK(secret && !secret->empty() && secret->find('&') == std::string::npos);
  VELMORA_FUZZ_CHECK(uri.compare(first + 7, secret->size(), *secret) == 0);
  const std::size_t after = first + 7 + secret->size();
  VELMORA_FUZZ_CHECK(after == uri.size() || uri[after] == '&');
  return 0;
}
