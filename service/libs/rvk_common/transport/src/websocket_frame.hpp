#pragma once
// The client's frames of whole binary messages, written by the transport itself so that a message is masked in one
// pass straight into the buffer that goes to the connection with its header, in one write (the library copies the
// message first and masks the copy, and hands the header and the payload over as two pieces).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace service::transport::detail {

// The longest header of a masked frame: 2 bytes, an 8-byte length, the 4-byte masking key.
inline constexpr std::size_t kMaxClientFrameHeader = 14;

using MaskKey = std::array<std::uint8_t, 4>;

// Writes the header of a final, masked binary frame of `payload_size` bytes so that it ends at `end` (the payload
// follows it); returns its size.
std::size_t write_binary_frame_header(std::uint8_t* end, std::uint64_t payload_size, const MaskKey& key);

// XORs `bytes` with the key repeated from its first byte; `mask_copy` writes the masked `from` to `to`.
void mask_in_place(std::span<std::uint8_t> bytes, const MaskKey& key);
void mask_copy(std::span<const std::uint8_t> from, std::uint8_t* to, const MaskKey& key);

// A fresh, unpredictable masking key; false when the random generator fails.
bool new_mask_key(MaskKey& key);

}  // namespace service::transport::detail
