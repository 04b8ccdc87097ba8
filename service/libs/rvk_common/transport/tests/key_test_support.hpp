#pragma once
// Keys of the transport's tests.
#include <array>
#include <cstdint>
#include <span>

#include "service/transport/secret_key.hpp"

namespace service::transport::key_testing {

// A secret key whose 32 bytes are all `fill`.
inline SecretKey key_of(uint8_t fill) {
  std::array<uint8_t, 32> bytes;
  bytes.fill(fill);
  return SecretKey(std::span<const uint8_t, 32>(bytes));
}

}  // namespace service::transport::key_testing
