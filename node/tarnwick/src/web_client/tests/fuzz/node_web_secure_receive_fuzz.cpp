// The receiving half of the secure web tunnel, one packet of any kind (the first byte picks it) against a session
// under a fixed root key. Whatever the bytes, the answer is an inner packet of at least a header's length that is
// exactly the payload less its 28-byte tail, or an invalid-packet error with one of the half's texts; a packet that
// decrypted once is refused when it comes again.
#include <cstddef>
#include <cstdint>

#include "tarnwick/web_client/security.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick;
  if (size == 0) return 0;
  const auto kind = static_cast<tunnel::ZCPacketType>(data[0] % 5);
  peers::RootKey root{};
  for (std::size_t i = 0; i < root.size(); ++i) root[i] = static_cast<std::uint8_t>(0xA0 + i);
  web_client::WebSecureSessionHolder holder(root, "aes-gcm", velmora::async::real_clock());
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  const tunnel::ZCPacket packet(tunnel::ByteBuf::copy_from(bytes), kind);
  auto inner = web_client::unwrap_secure_packet(holder, packet);
  if (inner) {
    VELMORA_FUZZ_CHECK(inner->kind() == tunnel::ZCPacketType::DummyTunnel);
    VELMORA_FUZZ_CHECK(inner->size() >= tunnel::kPeerManagerHeaderSize);
    VELMORA_FUZZ_CHECK(inner->size() + 28 == bytes.size() - tunnel::payload_offset(kind));
    const tunnel::ZCPacket again(tunnel::ByteBuf::copy_from(bytes), kind);
    VELMORA_FUZZ_CHECK(!web_client::unwrap_secure_packet(holder, again));
  } else {
    const std::string text = inner.error().message();
    VELMORA_FUZZ_CHECK(text.find("secure packet too short") != std::string::npos ||
                       text.find("secure datagram decrypt failed") != std::string::npos);
  }
  return 0;
}
