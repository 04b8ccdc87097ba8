#pragma once
// Helpers shared by the cipher tests: hex and byte views of packets, and the names of the AES-GCM backends.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/tunnel/encrypt/aes_gcm.hpp"
#include "tarnwick/tunnel/packet_def.hpp"

namespace tarnwick::tunnel::cipher_testing {

// All the bytes of `p`, headers included.
inline std::vector<std::uint8_t> bytes_of(const ZCPacket& p) { return {p.bytes().begin(), p.bytes().end()}; }

// The name of a parameterised test for each backend.
inline std::string backend_name(const ::testing::TestParamInfo<AesGcmBackend>& backend) {
  switch (backend.param) {
    case AesGcmBackend::Best: return "Best";
    case AesGcmBackend::OpenSsl: return "OpenSsl";
    case AesGcmBackend::Processor128: return "Processor128";
  }
  return "Unknown";
}

}  // namespace tarnwick::tunnel::cipher_testing
