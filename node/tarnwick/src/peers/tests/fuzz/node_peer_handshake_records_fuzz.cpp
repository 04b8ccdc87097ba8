// The records a peer sends in a handshake: the legacy HandshakeRequest (type 2) and, behind a Noise responder with
// fixed keys, the payload of message 1. The first input byte picks the form. Properties: an accepted request has a
// 32-byte digest and re-encodes to a record that decodes equal; the redacted debug forms never fail; nothing a
// peer sends makes the decoders throw or crash.
#include <cstdint>
#include <cstring>

#include "tarnwick/noise/noise.hpp"
#include "tarnwick/noise/protocols.hpp"
#include "tarnwick/peers/handshake_messages.hpp"
#include "tarnwick/proto/wire.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

using namespace tarnwick;

namespace {

std::span<const std::uint8_t> label() {
  return {reinterpret_cast<const std::uint8_t*>(noise::kPeerConnPrologue.data()), noise::kPeerConnPrologue.size()};
}

void legacy(std::span<const std::uint8_t> bytes) {
  auto packet = tunnel::ZCPacket::from_payload(bytes);
  packet.fill_peer_manager_header(1, 0, tunnel::PacketType::HandShake);
  auto decoded = peers::decode_handshake_request(packet);
  if (!decoded) return;
  VELMORA_FUZZ_CHECK(decoded->network_secret_digest().size() == 32);
  VELMORA_FUZZ_CHECK(peers::debug_string(*decoded).find("network_secret_digest: ***") != std::string::npos);
  const std::string again = proto::encode(*decoded);
  auto round = proto::decode<peer_rpc::HandshakeRequest>(again);
  VELMORA_FUZZ_CHECK(round.has_value());
  VELMORA_FUZZ_CHECK(proto::encode(*round) == again);
}

void noise_msg1(std::span<const std::uint8_t> bytes) {
  noise::Key priv{};
  for (std::size_t i = 0; i < priv.size(); ++i) priv[i] = static_cast<std::uint8_t>(i + 1);
  noise::HandshakeConfig config;
  config.params = noise::parse_params(noise::kPeerConnProtocol).value();
  config.initiator = false;
  config.prologue = label();
  config.local_static = noise::KeyPair::from_private(priv);
  auto hs = noise::HandshakeState::create(std::move(config));
  VELMORA_FUZZ_CHECK(hs.has_value());
  std::array<std::uint8_t, peers::kNoiseBufferSize> out;
  auto read = hs->read_message(bytes, out);
  if (!read) return;
  auto msg1 = proto::decode<peer_rpc::PeerConnNoiseMsg1Pb>(
      std::string_view(reinterpret_cast<const char*>(out.data()), *read));
  if (!msg1) return;
  (void)peers::debug_string(*msg1);
  if (msg1->has_a_conn_id()) {
    VELMORA_FUZZ_CHECK(peers::uuid_to_pb(peers::uuid_from_pb(msg1->a_conn_id())).part3() == msg1->a_conn_id().part3());
  }
}

void noise_records(std::uint8_t which, std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (which == 2) {
    if (auto m = proto::decode<peer_rpc::PeerConnNoiseMsg2Pb>(text)) {
      const std::string shown = peers::debug_string(*m);
      if (m->has_root_key_32()) VELMORA_FUZZ_CHECK(shown.find("root_key_32: Some(***)") != std::string::npos);
    }
  } else if (auto m = proto::decode<peer_rpc::PeerConnNoiseMsg3Pb>(text)) {
    VELMORA_FUZZ_CHECK(peers::debug_string(*m).find("secret_digest: ***") != std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = velmora::testing_fuzz::bytes_of(data, size);
  if (bytes.empty()) return 0;
  const std::uint8_t form = bytes[0] % 4;
  auto rest = bytes.subspan(1);
  if (form == 0) {
    legacy(rest);
  } else if (form == 1) {
    noise_msg1(rest);
  } else {
    noise_records(form, rest);
  }
  return 0;
}
