#pragma once
// Decoding and encoding of one STUN message (the RFC 5389 layout) with the node's attribute set.
//
// Stateless: any number of threads may call these at once. No partial result comes with an error; a message whose
// header was sound but whose attributes were not decodes to a BrokenStunMessage.

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "tarnwick/stun/stun_message.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::stun {

using StunDecodeFailure = std::variant<BrokenStunMessage, StunCodecError>;

// `bytes` is one whole datagram or frame holding exactly one message: the 20-byte header and exactly the number of
// attribute bytes its length field gives. XOR-coded addresses come back as plain addresses.
velmora::Result<StunMessage, StunDecodeFailure> decode_stun_message(std::span<const std::uint8_t> bytes);

// The header, then the entries in list order; XOR-MAPPED-ADDRESS (both codes) coded with the cookie and the
// message's transaction id. Fails only on lengths no STUN message can carry.
velmora::Result<std::vector<std::uint8_t>, StunCodecError> encode_stun_message(const StunMessage& message);

// An independent copy (a message is a value; this names the step where callers keep their own message).
inline StunMessage clone_stun_message(const StunMessage& message) { return message; }

// The debug form of a decode failure (that of the broken message or of the codec error).
std::string debug_string(const StunDecodeFailure& failure);

// True when `bytes` looks like a STUN message on a socket shared with other traffic: the cookie in bytes 4-7 and a
// first byte below 0x40. At least 8 bytes are needed.
bool looks_like_stun(std::span<const std::uint8_t> bytes);

}  // namespace tarnwick::stun
