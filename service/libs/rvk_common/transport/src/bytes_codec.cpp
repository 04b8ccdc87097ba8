#include "service/transport/bytes_codec.hpp"

#include <algorithm>

namespace service::transport {

velmora::Result<std::optional<velmora::Bytes>, IoError> BytesCodec::decode(ByteBuffer& input) {
  if (raw) {
    if (input.empty()) return std::optional<velmora::Bytes>{};
    return std::optional<velmora::Bytes>{input.split_to(input.size())};
  }
  if (!pending_length_) {
    if (input.empty()) return std::optional<velmora::Bytes>{};
    size_t header = (input[0] & 3u) + 1;
    if (input.size() < header) return std::optional<velmora::Bytes>{};
    uint32_t value = 0;
    for (size_t i = 0; i < header; ++i) value |= static_cast<uint32_t>(input[i]) << (8 * i);
    size_t length = value >> 2;
    if (length > max_packet_length) return velmora::err(io_error(IoErrorKind::InvalidData, "Too big packet"));
    input.consume(header);
    // A peer that announces a huge frame gets at most 256 KiB reserved at once; the buffer grows as bytes arrive.
    size_t missing = length > input.size() ? length - input.size() : 0;
    size_t reservation = std::min(missing, reservation_limit);
    if (input.free_capacity() < reservation) input.reserve(reservation);
    pending_length_ = length;
  }
  size_t length = *pending_length_;
  if (input.size() < length) return std::optional<velmora::Bytes>{};
  pending_length_.reset();
  return std::optional<velmora::Bytes>{input.split_to(length)};
}

size_t BytesCodec::write_header(size_t length, uint8_t out[4]) {
  const size_t header = length <= 0x3F ? 1 : length <= 0x3FFF ? 2 : length <= 0x3FFFFF ? 3 : 4;
  const auto value = static_cast<uint32_t>(length << 2) | static_cast<uint32_t>(header - 1);
  for (size_t i = 0; i < header; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
  return header;
}

velmora::Result<void, IoError> BytesCodec::encode(std::span<const uint8_t> payload, ByteBuffer& output) const {
  if (raw) {
    output.append(payload);
    return {};
  }
  size_t n = payload.size();
  if (n > kMaxFrameLength) return velmora::err(io_error(IoErrorKind::InvalidInput, "Overflow"));
  uint8_t header[4];
  output.append(header, write_header(n, header));
  output.append(payload);
  return {};
}

}  // namespace service::transport
