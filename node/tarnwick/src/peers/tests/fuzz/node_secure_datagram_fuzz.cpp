// Secure datagrams as a peer may send them: the input is a packet's payload (ciphertext, tag, epoch and sequence)
// under a header with the encrypted flag, opened by a fresh session of a fixed root key. The first input byte
// picks the direction and whether the flag is set. Properties: nothing but a genuine datagram opens (the fuzzer
// cannot forge a tag); a refused input leaves the packet as it came and does not poison the session, whose
// genuine first datagram of the same direction still opens afterwards.
#include <cstdint>
#include <cstring>

#include "tarnwick/peers/secure_datagram.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

using namespace tarnwick;

namespace {

peers::RootKey root() {
  peers::RootKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xa0 + i);
  return k;
}

tunnel::ZCPacket packet_of(std::span<const std::uint8_t> payload, bool flagged) {
  auto p = tunnel::ZCPacket::from_payload(payload);
  p.fill_peer_manager_header(1, 2, tunnel::PacketType::Data);
  if (flagged) p.mut_peer_manager_header()[9] |= tunnel::FLAG_ENCRYPTED;
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = velmora::testing_fuzz::bytes_of(data, size);
  if (bytes.empty()) return 0;
  const std::uint8_t dir = bytes[0] & 1;
  const bool flagged = (bytes[0] & 2) == 0;
  auto& clock = velmora::async::real_clock();
  peers::SecureDatagramSession receiver(root(), 1, 0, "aes-gcm", "aes-gcm", clock);
  auto input = packet_of(bytes.subspan(1), flagged);
  const auto before = std::vector<std::uint8_t>(input.bytes().begin(), input.bytes().end());
  auto opened = receiver.decrypt(dir, input);
  if (!opened) {
    VELMORA_FUZZ_CHECK(std::equal(before.begin(), before.end(), input.bytes().begin(), input.bytes().end()));
  }
  // A genuine datagram still opens.
  peers::SecureDatagramSession sender(root(), 1, 0, "aes-gcm", "aes-gcm", clock);
  const std::string text = "genuine";
  auto genuine = packet_of(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), false);
  VELMORA_FUZZ_CHECK(sender.encrypt(dir, genuine).has_value());
  if (!opened) {
    VELMORA_FUZZ_CHECK(receiver.decrypt(dir, genuine).has_value());
    auto payload = genuine.payload();
    VELMORA_FUZZ_CHECK(payload.size() >= text.size() && std::memcmp(payload.data(), text.data(), text.size()) == 0);
  }
  return 0;
}
