// Message 2 of the configuration server's key exchange, as a packet of any kind: the first byte picks the kind, the
// rest are its bytes. The initiator's ephemeral key is fixed, so a corpus reply made for it stays valid. A root key
// comes out only from a packet that holds a header, begins its payload with the marker and carries exactly 32
// bytes in the Noise message; every other input fails with one of the handshake's texts.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tarnwick/noise/protocols.hpp"
#include "tarnwick/web_client/security.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick;
  if (size == 0) return 0;
  const auto kind = static_cast<tunnel::ZCPacketType>(data[0] % 5);
  noise::Key ephemeral{};
  for (std::size_t i = 0; i < ephemeral.size(); ++i) ephemeral[i] = static_cast<std::uint8_t>(i + 1);
  noise::HandshakeConfig config;
  config.params = noise::parse_params(noise::kWebClientProtocol).value();
  config.initiator = true;
  config.prologue = noise::bytes_of_label(noise::kWebClientPrologue);
  config.fixed_ephemeral = noise::KeyPair::from_private(ephemeral);
  auto state = noise::HandshakeState::create(config);
  VELMORA_FUZZ_CHECK(state);
  std::array<std::uint8_t, web_client::kMsg1BufferLen> msg1{};
  VELMORA_FUZZ_CHECK(state->write_message({}, msg1));
  tunnel::ByteBuf buf = tunnel::ByteBuf::copy_from(std::span<const std::uint8_t>(data + 1, size - 1));
  const tunnel::ZCPacket packet(std::move(buf), kind);
  auto root = web_client::read_noise_msg2(*state, packet);
  const std::size_t offset = tunnel::payload_offset(kind);
  if (root) {
    VELMORA_FUZZ_CHECK(packet.size() >= offset + web_client::kWebNoiseMarker.size() + 32 + 32 + 16);
    VELMORA_FUZZ_CHECK(std::memcmp(packet.bytes().data() + offset, web_client::kWebNoiseMarker.data(), 16) == 0);
  } else {
    const std::string text = root.error().message();
    VELMORA_FUZZ_CHECK(text.find("noise msg2") != std::string::npos ||
                       text.find("invalid web secure root key len") != std::string::npos);
  }
  return 0;
}
