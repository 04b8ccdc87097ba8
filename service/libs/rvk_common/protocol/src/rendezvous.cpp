/*
 * Runs the top-level message through the table-driven codec; a failed decode returns its error and
 * no partial message.
 */
#include "service/protocol/rendezvous.hpp"

namespace service::protocol {

velmora::Result<RendezvousMessage, DecodeError> RendezvousMessage::parse_from_bytes(std::span<const uint8_t> bytes) {
  return decode_message<RendezvousMessage>(bytes);
}

std::vector<uint8_t> RendezvousMessage::write_to_bytes() const { return encode_message(*this); }

}  // namespace service::protocol
