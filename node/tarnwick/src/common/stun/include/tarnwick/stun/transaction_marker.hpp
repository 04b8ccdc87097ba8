#pragma once
// The transaction-id marker of the node's own STUN requests. Every binding request the node sends carries these 4
// bytes in bytes 0-3 of its transaction id (then four zero bytes, then a random 32-bit value); the responder on
// the node's UDP tunnel sockets answers only requests that carry them, so it never serves other people's probes.
// One value for the whole system: the STUN clients and the responder both take it from here.

#include <array>
#include <cstdint>
#include <cstring>

#include "tarnwick/stun/stun_message.hpp"
#include "velmora/base/byte_order.hpp"

namespace tarnwick::stun {

inline constexpr std::array<std::uint8_t, 4> kTransactionMarker = {0x74, 0x77, 0x6E, 0x6B};

// marker, 00 00 00 00, then `random` in network order.
inline TransactionId make_marked_transaction_id(std::uint32_t random) {
  TransactionId id{};
  std::memcpy(id.data(), kTransactionMarker.data(), kTransactionMarker.size());
  velmora::store_be32(id.data() + 8, random);
  return id;
}

inline bool has_transaction_marker(const TransactionId& id) {
  return std::memcmp(id.data(), kTransactionMarker.data(), kTransactionMarker.size()) == 0;
}

}  // namespace tarnwick::stun
