#pragma once
// The frame codec of every message-carrying byte stream (TCP to the rendezvous server, local IPC sockets).
//
// One frame: a 1- to 4-byte little-endian header, then the payload. The low two bits of the first byte plus one
// give the header length; the header value shifted right by two gives the payload length L:
//   1 byte : L <= 63                        value L << 2
//   2 bytes: 64 <= L <= 16,383              value (L << 2) | 1
//   3 bytes: 16,384 <= L <= 4,194,303       value (L << 2) | 2
//   4 bytes: 4,194,304 <= L <= 1,073,741,823 value (L << 2) | 3
// The encoder always writes the shortest header; the decoder accepts any header length that decodes.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "service/transport/byte_buffer.hpp"
#include "service/transport/io_error.hpp"
#include "velmora/base/result.hpp"

namespace service::transport {

class BytesCodec {
 public:
  static constexpr size_t kMaxFrameLength = 0x3FFFFFFF;  // 1,073,741,823
  static constexpr size_t kMaxReservation = 262'144;

  // Largest payload the decoder accepts; a larger announced length fails with "Too big packet".
  size_t max_packet_length = std::numeric_limits<size_t>::max();
  // Framing off: bytes pass through unchanged in both directions.
  bool raw = false;
  // Most room reserved in the input buffer for an announced payload at once. A reader that takes large payloads
  // straight from the connection (the framed stream) keeps its buffer small with this.
  size_t reservation_limit = kMaxReservation;

  // Takes one complete frame off the front of `input`, or nullopt when more bytes are needed (nothing of an
  // incomplete frame's payload is consumed; a complete header is consumed once and remembered).
  velmora::Result<std::optional<velmora::Bytes>, IoError> decode(ByteBuffer& input);

  // Appends one frame (or the bare bytes in raw mode) to `output`; on "Overflow" nothing is appended.
  velmora::Result<void, IoError> encode(std::span<const uint8_t> payload, ByteBuffer& output) const;

  // Writes the shortest header for a payload of `length` (at most kMaxFrameLength) into `out`; returns its size.
  static size_t write_header(size_t length, uint8_t out[4]);

  // Whether a complete header has been read and its payload is awaited.
  bool payload_pending() const { return pending_length_.has_value(); }
  // The announced length of that payload (0 when none is awaited).
  size_t pending_length() const { return pending_length_.value_or(0); }
  // The caller took the awaited payload itself, without decode().
  void take_pending() { pending_length_.reset(); }

 private:
  std::optional<size_t> pending_length_;
};

}  // namespace service::transport
