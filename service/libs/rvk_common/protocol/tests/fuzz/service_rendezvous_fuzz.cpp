// The rendezvous codec over any bytes: a message it reads writes out to bytes that read back to the same message
// (unknown fields included) and that are written alike again.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "service/protocol/rendezvous.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using service::protocol::RendezvousMessage;
  auto message = RendezvousMessage::parse_from_bytes(std::span<const std::uint8_t>(data, size));
  if (!message) return 0;
  const std::vector<std::uint8_t> written = message->write_to_bytes();
  auto again = RendezvousMessage::parse_from_bytes(written);
  VELMORA_FUZZ_CHECK(again.has_value());
  VELMORA_FUZZ_CHECK(*again == *message);
  VELMORA_FUZZ_CHECK(again->write_to_bytes() == written);
  return 0;
}
