// The DNS answer decoders over any bytes: the first byte picks the record type read, the rest is the answer, whose
// shortest time to live the cache reads too.
// They fail or succeed without reading past the input; TXT records hold no more than the answer did; SRV targets
// always end in the root dot.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tarnwick/dns/answer_cache.hpp"
#include "tarnwick/dns/dns_answer.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> answer(data + 1, size - 1);
  (void)tarnwick::dns::answer_min_ttl(answer);
  switch (data[0] % 4) {
    case 0:
      (void)tarnwick::dns::parse_address_answer(answer, tarnwick::dns::RecordType::A);
      break;
    case 1:
      (void)tarnwick::dns::parse_address_answer(answer, tarnwick::dns::RecordType::Aaaa);
      break;
    case 2:
      if (auto txt = tarnwick::dns::parse_txt_answer(answer)) {
        // A record may be empty (no character-string at all); what the records hold came out of the answer.
        std::size_t held = 0;
        for (const auto& record : *txt) {
          for (const auto& s : record.strings) held += s.size();
        }
        VELMORA_FUZZ_CHECK(held <= answer.size());
      }
      break;
    default:
      if (auto srv = tarnwick::dns::parse_srv_answer(answer)) {
        for (const auto& record : *srv) VELMORA_FUZZ_CHECK(!record.target.empty() && record.target.back() == '.');
      }
      break;
  }
  return 0;
}
