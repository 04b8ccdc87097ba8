/*
 * Turns data channel control messages between their wire bytes and a DcepMessage, which holds
 * either an ACK or an OPEN. Parsing checks the whole message before it returns anything, and
 * writing lays the fields out in the same big-endian order, so the two must change together.
 * Neither keeps state between calls.
 */
#include "service/webrtc/dcep.hpp"

#include <span>

#include "velmora/base/byte_order.hpp"
#include "velmora/base/utf8.hpp"

namespace service::webrtc {

namespace {

constexpr std::size_t kOpenHeader = 12;

// Bit 0x80 is the unordered flag and is masked off for this check alone, while the caller keeps
// the full byte: 0x82 passes as 0x02, 0x83 gives 0x03 and is refused.
bool known_channel_type(std::uint8_t type) {
  switch (type & 0x7F) {
    case 0x00:
    case 0x01:
    case 0x02:
      return true;
    default:
      return false;
  }
}

}  // namespace

velmora::Result<DcepMessage, DcepError> parse_dcep(std::span<const std::uint8_t> message) {
  if (message.empty()) return velmora::err(DcepError{"empty DCEP message"});
  if (message[0] == kDcepAck) {
    if (message.size() != 1) return velmora::err(DcepError{"DCEP ACK with trailing bytes"});
    return DcepMessage{DcepAck{}};
  }
  if (message[0] != kDcepOpen) {
    return velmora::err(DcepError{"unknown DCEP message type " + std::to_string(message[0])});
  }
  // Must come before the loads below, which read up to byte 11 without a check of their own.
  if (message.size() < kOpenHeader) return velmora::err(DcepError{"DCEP OPEN shorter than its header"});
  DcepOpen open;
  open.channel_type = message[1];
  if (!known_channel_type(open.channel_type)) {
    return velmora::err(DcepError{"unknown DCEP channel type " + std::to_string(open.channel_type)});
  }
  open.priority = velmora::load_be16(message.data() + 2);
  open.reliability = velmora::load_be32(message.data() + 4);
  const std::size_t label_length = velmora::load_be16(message.data() + 8);
  const std::size_t protocol_length = velmora::load_be16(message.data() + 10);
  // An exact match is required, so neither a cut message nor trailing bytes pass, and the two
  // assigns below stay in range. The label "bootstrap" with no protocol needs 12 + 9 + 0 = 21
  // bytes.
  if (message.size() != kOpenHeader + label_length + protocol_length) {
    return velmora::err(DcepError{"DCEP OPEN lengths do not match its size"});
  }
  open.label.assign(message.begin() + kOpenHeader, message.begin() + static_cast<std::ptrdiff_t>(kOpenHeader + label_length));
  open.protocol.assign(message.begin() + static_cast<std::ptrdiff_t>(kOpenHeader + label_length), message.end());
  if (!velmora::is_valid_utf8(open.label) || !velmora::is_valid_utf8(open.protocol)) {
    return velmora::err(DcepError{"DCEP OPEN label or protocol is not UTF-8"});
  }
  return DcepMessage{std::move(open)};
}

velmora::Bytes write_dcep(const DcepMessage& message) {
  if (std::holds_alternative<DcepAck>(message)) return velmora::Bytes{kDcepAck};
  const auto& open = std::get<DcepOpen>(message);
  velmora::Bytes out{kDcepOpen, open.channel_type};
  velmora::append_be16(out, open.priority);
  velmora::append_be32(out, open.reliability);
  velmora::append_be16(out, static_cast<std::uint16_t>(open.label.size()));
  velmora::append_be16(out, static_cast<std::uint16_t>(open.protocol.size()));
  out.insert(out.end(), open.label.begin(), open.label.end());
  out.insert(out.end(), open.protocol.begin(), open.protocol.end());
  return out;
}

}  // namespace service::webrtc
