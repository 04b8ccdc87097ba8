// Fuzz target of the NAT-PMP reply reader: any datagram is a reply record or an error kind, and the private port
// read ahead of the result code agrees with the record.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tarnwick/upnp/natpmp_wire.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> datagram(data, size);
  const auto reply = tarnwick::upnp::decode_reply(datagram);
  const auto named = tarnwick::upnp::reply_private_port(datagram);
  if (reply) {
    VELMORA_FUZZ_CHECK(size >= 12);
    if (reply->kind != tarnwick::upnp::NatPmpReplyKind::PublicAddress) {
      VELMORA_FUZZ_CHECK(size >= 16);
      VELMORA_FUZZ_CHECK(named && *named == reply->private_port);
    }
  } else {
    VELMORA_FUZZ_CHECK(!reply.error().message().empty());
  }
  return 0;
}
