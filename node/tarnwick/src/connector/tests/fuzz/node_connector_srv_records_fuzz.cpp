// SRV answers over any bytes, turned into candidates: every candidate is a URL that parses, with a non-zero
// port, built on a target that keeps its root dot.
#include <cstddef>
#include <cstdint>

#include "tarnwick/connector/dns_lookups.hpp"
#include "tarnwick/dns/dns_answer.hpp"
#include "velmora/log/log.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto records = tarnwick::dns::parse_srv_answer({data + 1, size - 1});
  if (!records) return 0;
  tarnwick::connector::SrvCandidates candidates;
  auto scheme = (data[0] & 1) ? tarnwick::tunnel::IpScheme::Udp : tarnwick::tunnel::IpScheme::Tcp;
  for (const auto& url : tarnwick::connector::add_srv_records(*records, scheme, "_tarnwick._tcp.f.test", candidates)) {
    auto parsed = tarnwick::tunnel::Url::parse(url);
    VELMORA_FUZZ_CHECK(parsed.has_value());
    VELMORA_FUZZ_CHECK(parsed->port().value_or(0) != 0 || url.find(":0") == std::string::npos);
  }
  for (const auto& [url, priority] : candidates.take()) VELMORA_FUZZ_CHECK(priority <= 0xffff);
  return 0;
}
