#pragma once
// A 32-byte key that wipes itself (libsodium's memory wiping) whenever it is overwritten, moved from or destroyed.

#include <array>
#include <cstdint>
#include <span>

namespace service::transport {

// Initialises libsodium once per process; every function of this library that uses it calls this first.
void ensure_sodium();

// Wipes memory through libsodium so that the compiler cannot drop the write.
void wipe_memory(void* data, size_t size);

class SecretKey {
 public:
  static constexpr size_t kSize = 32;

  SecretKey() { bytes_.fill(0); }
  explicit SecretKey(std::span<const uint8_t, kSize> bytes) {
    for (size_t i = 0; i < kSize; ++i) bytes_[i] = bytes[i];
  }
  SecretKey(const SecretKey& other) = default;
  SecretKey& operator=(const SecretKey& other) {
    if (this != &other) bytes_ = other.bytes_;
    return *this;
  }
  SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretKey& operator=(SecretKey&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~SecretKey() { wipe(); }

  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* data() { return bytes_.data(); }
  std::span<const uint8_t, kSize> span() const { return std::span<const uint8_t, kSize>(bytes_); }
  bool operator==(const SecretKey& other) const { return bytes_ == other.bytes_; }
  void wipe() { wipe_memory(bytes_.data(), bytes_.size()); }

 private:
  std::array<uint8_t, kSize> bytes_;
};

}  // namespace service::transport
