// The URL parser over any text: an accepted URL's serialisation parses again to the same URL (the parser is
// idempotent on its own output) and its parts agree with it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "velmora/net/url.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = velmora::testing_fuzz::text_of(data, size);
  auto url = velmora::net::Url::parse(text);
  if (!url) {
    VELMORA_FUZZ_CHECK(!velmora::net::reason_text(url.error()).empty());
    return 0;
  }
  const std::string& serialised = url->as_str();
  auto again = velmora::net::Url::parse(serialised);
  VELMORA_FUZZ_CHECK(again.has_value());
  VELMORA_FUZZ_CHECK(again->as_str() == serialised);
  VELMORA_FUZZ_CHECK(again->scheme() == url->scheme() && again->host_str() == url->host_str());
  VELMORA_FUZZ_CHECK(again->port() == url->port() && again->path() == url->path());
  VELMORA_FUZZ_CHECK(again->query() == url->query() && again->fragment() == url->fragment());

  VELMORA_FUZZ_CHECK(!url->scheme().empty() && serialised.starts_with(url->scheme() + ":"));
  VELMORA_FUZZ_CHECK(url->host_str().has_value() == (url->host_kind() != velmora::net::HostKind::None));
  if (url->port()) VELMORA_FUZZ_CHECK(url->port() != velmora::net::default_port(url->scheme()));
  if (url->fragment()) VELMORA_FUZZ_CHECK(serialised.ends_with("#" + *url->fragment()));
  return 0;
}
