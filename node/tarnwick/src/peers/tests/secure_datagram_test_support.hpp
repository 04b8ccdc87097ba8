#pragma once
// Helpers shared by the secure datagram tests.
#include <cstddef>
#include <cstdint>

#include "tarnwick/peers/secure_datagram.hpp"

namespace tarnwick::peers::peer_testing {

// A root key whose bytes count up from `seed`: keys of different seeds differ in every byte.
inline RootKey key_of(std::uint8_t seed) {
  RootKey k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

}  // namespace tarnwick::peers::peer_testing
