#include "service/transport/session_cipher.hpp"

#include <sodium.h>

#include <cstdlib>
#include <mutex>

namespace service::transport {

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no randomness source: nothing of the transport can work
  });
}

void wipe_memory(void* data, size_t size) { sodium_memzero(data, size); }

std::array<uint8_t, 24> counter_nonce(uint64_t counter) {
  std::array<uint8_t, 24> nonce{};
  for (int i = 0; i < 8; ++i) nonce[static_cast<size_t>(i)] = static_cast<uint8_t>(counter >> (8 * i));
  return nonce;
}

velmora::Bytes SessionCipher::seal(std::span<const uint8_t> plain) {
  velmora::Bytes sealed(plain.size() + kSealOverhead);
  seal_into(plain, sealed.data());
  return sealed;
}

void SessionCipher::seal_into(std::span<const uint8_t> plain, uint8_t* out) {
  ensure_sodium();
  ++send_counter_;
  auto nonce = counter_nonce(send_counter_);
  crypto_secretbox_easy(out, plain.data(), plain.size(), nonce.data(), send_key_.data());
}

velmora::Result<void, IoError> decrypt_frame_with_counter(SessionCipher& cipher, velmora::Bytes& frame) {
  if (frame.size() <= 1) return {};
  ensure_sodium();
  ++cipher.receive_counter_;
  auto nonce = counter_nonce(cipher.receive_counter_);
  const SecretKey& key = cipher.receive_key_ ? *cipher.receive_key_ : cipher.send_key_;
  if (frame.size() < kSealOverhead ||
      crypto_secretbox_open_easy(frame.data(), frame.data(), frame.size(), nonce.data(), key.data()) != 0) {
    return velmora::err(io_error(IoErrorKind::Other, "decryption error"));
  }
  frame.resize(frame.size() - kSealOverhead);
  return {};
}

}  // namespace service::transport
