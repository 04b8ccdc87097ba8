/*
 * Builds the header of a masked client frame and XORs payload bytes with the frame's four-byte
 * key. The header is written backwards from the point where the payload starts, so both can go out
 * as one contiguous buffer. Copying and in-place masking share one loop that takes sixteen bytes
 * at a time and finishes the tail bytewise.
 */
#include "websocket_frame.hpp"

#include <openssl/rand.h>

#include <cstring>

namespace service::transport::detail {

namespace {

// Sixteen bytes: the widest vector every x86-64 has.
using Block = std::uint64_t __attribute__((vector_size(16)));

// The key repeated over one block, in memory order.
Block key_block(const MaskKey& key) {
  std::uint8_t bytes[sizeof(Block)];
  for (std::size_t i = 0; i < sizeof(bytes); ++i) bytes[i] = key[i % 4];
  Block block;
  std::memcpy(&block, bytes, sizeof(block));
  return block;
}

void mask(const std::uint8_t* from, std::uint8_t* to, std::size_t size, const MaskKey& key) {
  const Block k = key_block(key);
  std::size_t i = 0;
  for (; i + sizeof(Block) <= size; i += sizeof(Block)) {
    Block block;
    // memcpy allows unaligned pointers, and the whole block is loaded before any of it is stored,
    // so `from` may equal `to`, as in `mask_in_place`.
    std::memcpy(&block, from + i, sizeof(block));
    block ^= k;
    std::memcpy(to + i, &block, sizeof(block));
  }
  // Blocks are a multiple of 4 bytes long, so the tail starts at key byte 0 again.
  for (; i < size; ++i) to[i] = static_cast<std::uint8_t>(from[i] ^ key[i % 4]);
}

}  // namespace

std::size_t write_binary_frame_header(std::uint8_t* end, std::uint64_t payload_size, const MaskKey& key) {
  std::uint8_t header[kMaxClientFrameHeader];
  std::size_t n = 0;
  header[n++] = 0x82;  // FIN, binary
  // 125 fits in the second byte (0xfd); 126 becomes 0xfe 0x00 0x7e; 65536 takes the eight-byte
  // form, high byte first.
  if (payload_size < 126) {
    header[n++] = static_cast<std::uint8_t>(0x80 | payload_size);
  } else if (payload_size <= 0xffff) {
    header[n++] = 0x80 | 126;
    header[n++] = static_cast<std::uint8_t>(payload_size >> 8);
    header[n++] = static_cast<std::uint8_t>(payload_size);
  } else {
    header[n++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) header[n++] = static_cast<std::uint8_t>(payload_size >> shift);
  }
  for (std::uint8_t byte : key) header[n++] = byte;
  // The size, 6, 8 or 14 bytes, is known only now, so the header is built aside first. The caller
  // must own that many writable bytes before `end`.
  std::memcpy(end - n, header, n);
  return n;
}

void mask_in_place(std::span<std::uint8_t> bytes, const MaskKey& key) {
  mask(bytes.data(), bytes.data(), bytes.size(), key);
}

void mask_copy(std::span<const std::uint8_t> from, std::uint8_t* to, const MaskKey& key) {
  mask(from.data(), to, from.size(), key);
}

// RAND_bytes can also report failure as -1, so only an exact 1 counts as success.
bool new_mask_key(MaskKey& key) { return RAND_bytes(key.data(), static_cast<int>(key.size())) == 1; }

}  // namespace service::transport::detail
