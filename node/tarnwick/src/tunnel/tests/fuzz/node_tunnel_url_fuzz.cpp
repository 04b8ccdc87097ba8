// The tunnel's URL over any text: it accepts exactly the texts the shared URL parser accepts and serialises them
// alike.

#include <cstddef>
#include <cstdint>

#include "tarnwick/tunnel/url.hpp"
#include "velmora/log/log.hpp"
#include "velmora/net/url.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::log::set_fallback(velmora::log::Fallback::Discard);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = velmora::testing_fuzz::text_of(data, size);
  auto url = velmora::net::Url::parse(text);
  auto tunnel_url = tarnwick::tunnel::Url::parse(text);
  VELMORA_FUZZ_CHECK(url.has_value() == tunnel_url.has_value());
  if (url) VELMORA_FUZZ_CHECK(tunnel_url->to_string() == url->as_str());
  return 0;
}
