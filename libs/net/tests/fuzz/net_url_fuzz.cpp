// The URL parser over any text: an accepted URL's serialisation parses again to the same URL (the parser is
// idempotent on its own output), its parts agree with it, and the tunnel's URL accepts exactly the same texts.

#include <cstddef>
#include <cstdint>
#include <string>

#include "tarnwick/tunnel/url.hpp"
#include "tarnwick/utils/url.hpp"
#include "velmora/log/log.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::log::set_fallback(velmora::log::Fallback::Discard);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = velmora::testing_fuzz::text_of(data, size);
  auto url = tarnwick::utils::Url::parse(text);
  auto tunnel_url = tarnwick::tunnel::Url::parse(text);
  VELMORA_FUZZ_CHECK(url.has_value() == tunnel_url.has_value());
  if (!url) {
    VELMORA_FUZZ_CHECK(!tarnwick::utils::reason_text(url.error()).empty());
    return 0;
  }
  const std::string& serialised = url->as_str();
  VELMORA_FUZZ_CHECK(tunnel_url->to_string() == serialised);
  auto again = tarnwick::utils::Url::parse(serialised);
  VELMORA_FUZZ_CHECK(again.has_value());
  VELMORA_FUZZ_CHECK(again->as_str() == serialised);
  VELMORA_FUZZ_CHECK(again->scheme() == url->scheme() && again->host_str() == url->host_str());
  VELMORA_FUZZ_CHECK(again->port() == url->port() && again->path() == url->path());
  VELMORA_FUZZ_CHECK(again->query() == url->query() && again->fragment() == url->fragment());

  VELMORA_FUZZ_CHECK(!url->scheme().empty() && serialised.starts_with(url->scheme() + ":"));
  VELMORA_FUZZ_CHECK(url->host_str().has_value() == (url->host_kind() != tarnwick::utils::HostKind::None));
  if (url->port()) VELMORA_FUZZ_CHECK(url->port() != tarnwick::utils::default_port(url->scheme()));
  if (url->fragment()) VELMORA_FUZZ_CHECK(serialised.ends_with("#" + *url->fragment()));
  return 0;
}
