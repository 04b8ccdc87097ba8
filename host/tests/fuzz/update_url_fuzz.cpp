// Addresses from the feed and from redirects: any text through the URL reader and the allow-list.
#include <cstdint>
#include <string_view>

#include "velmora/host/updater/update_release.hpp"
#include "velmora/host/updater/update_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = velmora::host::UpdateUrl::parse(text)) {
    (void)url->decoded_path();
    // The parts are the text's own: the scheme and host appear in it as given.
    if (text.find(url->scheme) != 0) __builtin_trap();
    if (url->host && text.find(*url->host) == std::string_view::npos) __builtin_trap();
  }
  (void)velmora::host::VelmoraUpdateRelease::permitted(text, "updates.test");
  (void)velmora::host::parse_integer_text(text);
  return 0;
}
