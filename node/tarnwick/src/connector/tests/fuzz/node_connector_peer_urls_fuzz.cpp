// Peer URL texts from outside (a TXT record's text, the listeners a peer reports) as the connectors read them
// before any lookup: the URLs between single spaces, each with its host normalised, and a reply's usable
// listeners. Nothing crashes; a normalised host is ASCII and the URL keeps its scheme.
#include <cstddef>
#include <cstdint>

#include "tarnwick/connector/connector_factory.hpp"
#include "tarnwick/connector/direct_targets.hpp"
#include "tarnwick/connector/dns_lookups.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = velmora::testing_fuzz::text_of(data, size);
  ::peer_rpc::GetIpListResponse reply;
  for (const auto& url : tarnwick::connector::parse_txt_urls(text)) {
    reply.add_listeners()->set_url(url.to_string());
    auto normalised = tarnwick::connector::normalize_url_host(url);
    if (!normalised) continue;
    VELMORA_FUZZ_CHECK(normalised->scheme() == url.scheme());
    if (normalised->value().host_kind() == velmora::net::HostKind::Opaque) {
      for (unsigned char c : normalised->host()) VELMORA_FUZZ_CHECK(c < 0x80);
    }
  }
  const auto usable = tarnwick::connector::usable_listeners(reply, (size & 1) != 0, "tcp");
  VELMORA_FUZZ_CHECK(usable.size() <= static_cast<std::size_t>(reply.listeners_size()));
  return 0;
}
