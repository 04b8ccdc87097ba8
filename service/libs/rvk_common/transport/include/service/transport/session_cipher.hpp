#pragma once
// Secret-box sealing of whole frames once a session key is installed.
//
// Sealed frame = 16-byte Poly1305 tag, then the XSalsa20 ciphertext (libsodium's combined form).
// Nonce of frame number c (the counter after it was increased, so the first frame of a direction uses 1):
//   bytes 0-7: c as unsigned 64-bit little-endian; bytes 8-23: zero.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "service/transport/byte_buffer.hpp"
#include "service/transport/io_error.hpp"
#include "service/transport/secret_key.hpp"
#include "velmora/base/result.hpp"

namespace service::transport {

inline constexpr size_t kSealOverhead = 16;

std::array<uint8_t, 24> counter_nonce(uint64_t counter);

class SessionCipher {
 public:
  // The send key also opens incoming frames when no receive key is given (key-exchange version 0).
  explicit SessionCipher(SecretKey send_key, std::optional<SecretKey> receive_key = std::nullopt)
      : send_key_(std::move(send_key)), receive_key_(std::move(receive_key)) {}

  // Seals one message with the next send counter; the result is 16 bytes longer.
  velmora::Bytes seal(std::span<const uint8_t> plain);
  // The same, written to `out`, which has room for plain.size() + 16 bytes (it may be where `plain` is).
  void seal_into(std::span<const uint8_t> plain, uint8_t* out);

  const SecretKey& send_key() const { return send_key_; }
  const std::optional<SecretKey>& receive_key() const { return receive_key_; }
  uint64_t send_counter() const { return send_counter_; }
  uint64_t receive_counter() const { return receive_counter_; }

 private:
  friend velmora::Result<void, IoError> decrypt_frame_with_counter(SessionCipher& cipher, velmora::Bytes& frame);

  SecretKey send_key_;
  std::optional<SecretKey> receive_key_;
  uint64_t send_counter_ = 0;
  uint64_t receive_counter_ = 0;
};

// Opens one received frame in place. Frames of 0 or 1 bytes are left as they are and use no counter; on failure
// ("decryption error") the receive counter stays increased, so the peer's next frame opens again.
velmora::Result<void, IoError> decrypt_frame_with_counter(SessionCipher& cipher, velmora::Bytes& frame);

}  // namespace service::transport
