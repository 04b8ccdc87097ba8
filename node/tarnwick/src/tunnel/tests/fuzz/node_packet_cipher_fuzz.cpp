// Packets as a peer may send them to the packet ciphers: the first input byte picks the packet kind (low three bits)
// and the cipher (next two bits: AES-128-GCM, AES-256-GCM, XOR), the rest is the whole buffer, head room and peer
// header included. Properties: a packet AES-GCM refuses is left exactly as it came; one it opens loses its flag and
// the 28-byte tail, and sealing it again under the nonce it carried gives back the input bytes (so nothing but a
// genuine packet opens); a refusal leaves the cipher able to open a genuine packet; XOR always opens and closes
// back to the input. Every AES-GCM input also goes through OpenSSL's implementation of the same key (the cipher
// forced onto it), opened and, as a plaintext under a nonce taken from the input, sealed: both must give the same
// bytes and the same refusals. So must the 128-bit processor form, where the default one is the 256-bit form.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "tarnwick/tunnel/encrypt/aes_gcm.hpp"
#include "tarnwick/tunnel/encrypt/encryptor.hpp"
#include "velmora/log/log.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

using namespace tarnwick::tunnel;

namespace {

// The keys the corpus was sealed with (bytes 0x10.. and 0x80..).
std::array<std::uint8_t, 16> key16() {
  std::array<std::uint8_t, 16> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x10 + i);
  return k;
}
std::array<std::uint8_t, 32> key32() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x80 + i);
  return k;
}

const std::shared_ptr<const Encryptor>& cipher(std::uint8_t pick) {
  static const std::shared_ptr<const Encryptor> ciphers[] = {create_encryptor("aes-gcm", key16(), key32()),
                                                             create_encryptor("aes-256-gcm", key16(), key32()),
                                                             create_encryptor("xor", key16(), key32())};
  return ciphers[pick % 3];
}

// The AES-GCM ciphers above on OpenSSL: the reference every input is compared with.
const AesGcmCipher& reference(std::uint8_t pick) {
  static const AesGcmCipher aes_128(key16(), false, AesGcmBackend::OpenSsl);
  static const AesGcmCipher aes_256(key32(), true, AesGcmBackend::OpenSsl);
  return pick % 3 == 1 ? aes_256 : aes_128;
}

// The AES-GCM ciphers forced onto the 128-bit processor form.
const AesGcmCipher& narrow(std::uint8_t pick) {
  static const AesGcmCipher aes_128(key16(), false, AesGcmBackend::Processor128);
  static const AesGcmCipher aes_256(key32(), true, AesGcmBackend::Processor128);
  return pick % 3 == 1 ? aes_256 : aes_128;
}

std::vector<std::uint8_t> bytes_of(const ZCPacket& p) { return {p.bytes().begin(), p.bytes().end()}; }

// Opens and seals the input with both implementations and checks they agree.
void compare_with_openssl(const Encryptor& enc, const AesGcmCipher& ref, std::span<const std::uint8_t> input,
                          ZCPacketType kind) {
  ZCPacket ours(ByteBuf::copy_from(input), kind);
  ZCPacket theirs(ByteBuf::copy_from(input), kind);
  const auto a = enc.decrypt(ours);
  const auto b = ref.decrypt(theirs);
  VELMORA_FUZZ_CHECK(a.has_value() == b.has_value());
  if (!a && !b) VELMORA_FUZZ_CHECK(a.error().kind == b.error().kind && a.error().length == b.error().length);
  VELMORA_FUZZ_CHECK(bytes_of(ours) == bytes_of(theirs));

  // The payload as a plaintext, sealed under the nonce of the input's first payload bytes (zero padded).
  std::array<std::uint8_t, 12> nonce{};
  const std::size_t offset = payload_offset(kind);
  for (std::size_t i = 0; i < nonce.size() && offset + i < input.size(); ++i) nonce[i] = input[offset + i];
  ZCPacket plain_ours(ByteBuf::copy_from(input), kind);
  plain_ours.mut_peer_manager_header()[9] &= static_cast<std::uint8_t>(~FLAG_ENCRYPTED);
  ZCPacket plain_theirs(ByteBuf::copy_from(plain_ours.bytes()), kind);
  VELMORA_FUZZ_CHECK(enc.encrypt_with_nonce(plain_ours, nonce).has_value());
  VELMORA_FUZZ_CHECK(ref.encrypt_with_nonce(plain_theirs, nonce).has_value());
  VELMORA_FUZZ_CHECK(bytes_of(plain_ours) == bytes_of(plain_theirs));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::log::set_fallback(velmora::log::Fallback::Discard);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto kind = static_cast<ZCPacketType>((data[0] & 7) % 5);
  const std::uint8_t pick = static_cast<std::uint8_t>((data[0] >> 3) & 3);
  const bool aead = pick % 3 != 2;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  // A complete peer header is the caller's duty, never the peer's choice.
  if (input.size() < head_room(kind) + kPeerManagerHeaderSize) return 0;
  const Encryptor& enc = *cipher(pick);
  if (aead) {
    compare_with_openssl(enc, reference(pick), input, kind);
    compare_with_openssl(narrow(pick), reference(pick), input, kind);
  }

  ZCPacket packet(ByteBuf::copy_from(input), kind);
  const bool flagged = (packet.mut_peer_manager_header()[9] & FLAG_ENCRYPTED) != 0;
  const auto opened = enc.decrypt(packet);
  if (!flagged) {
    VELMORA_FUZZ_CHECK(opened.has_value());
    VELMORA_FUZZ_CHECK(bytes_of(packet) == std::vector<std::uint8_t>(input.begin(), input.end()));
    return 0;
  }
  if (!opened) {
    VELMORA_FUZZ_CHECK(aead);
    VELMORA_FUZZ_CHECK(bytes_of(packet) == std::vector<std::uint8_t>(input.begin(), input.end()));
    // The refusal did not poison this thread's context: a genuine packet still opens.
    ZCPacket genuine(ByteBuf::copy_from(input), kind);
    genuine.inner().truncate(payload_offset(kind));
    genuine.mut_peer_manager_header()[9] &= static_cast<std::uint8_t>(~FLAG_ENCRYPTED);
    VELMORA_FUZZ_CHECK(enc.encrypt(genuine).has_value());
    VELMORA_FUZZ_CHECK(enc.decrypt(genuine).has_value());
    VELMORA_FUZZ_CHECK(genuine.size() == payload_offset(kind));
    return 0;
  }
  VELMORA_FUZZ_CHECK((packet.mut_peer_manager_header()[9] & FLAG_ENCRYPTED) == 0);
  const std::size_t tail = aead ? 28 : 0;
  VELMORA_FUZZ_CHECK(packet.size() + tail == input.size());
  const auto nonce = input.subspan(input.size() - (aead ? 12 : 0));
  VELMORA_FUZZ_CHECK(enc.encrypt_with_nonce(packet, nonce).has_value());
  VELMORA_FUZZ_CHECK(bytes_of(packet) == std::vector<std::uint8_t>(input.begin(), input.end()));
  return 0;
}
