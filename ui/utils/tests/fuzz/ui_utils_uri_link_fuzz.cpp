// Links of the app's URI scheme (outside input: any program or web page can open one): split, turned into the
// command-line form and read as a connection request. Nothing may crash; every part is text (it goes into a launch
// JSON); a request always names a peer.

#include <cstdint>
#include <string_view>

#include "velmora/base/utf8.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/utils/connect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto uri = velmora::ui::utils::parse_uri(text)) {
    VELMORA_FUZZ_CHECK(velmora::is_valid_utf8(uri->authority) && velmora::is_valid_utf8(uri->path));
    for (const auto& [key, value] : uri->query) {
      VELMORA_FUZZ_CHECK(velmora::is_valid_utf8(key) && velmora::is_valid_utf8(value));
    }
    if (auto args = velmora::ui::utils::urlLinkToCmdArgs(*uri)) {
      if (auto request = velmora::ui::utils::parseLinkArguments(*args)) {
        VELMORA_FUZZ_CHECK(!request->id.empty());
      }
    }
  }
  return 0;
}
