/*
 * Stretches one or two inputs into digests and keys by chaining 64-bit SipHash outputs, eight
 * big-endian bytes per block. One running hasher serves a whole derivation: each block is read
 * from it, and the output so far is written back before the next is read. The 256-bit key
 * derivation runs its own loop, which also mixes in a block index, so its bytes differ from those
 * of derive_secret_digest.
 */
#include "tarnwick/common/secret_digest.hpp"

#include <cstdio>
#include <cstdlib>

#include "tarnwick/common/siphash.hpp"

namespace tarnwick::common {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void store_big_endian(std::uint64_t value, std::uint8_t* out) {
  // Fills from the end, as the cast keeps the lowest byte: 0x0102 leaves 2 in out[7], 1 in out[6]
  // and zeros before them.
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

}  // namespace

void derive_secret_digest(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
                          std::span<std::uint8_t> out) {
  // An empty output passes this check and is left as it is.
  if (out.size() % 8 != 0) {
    // Callers pass only constant lengths, so this is a programming fault, not an input error.
    std::fputs("digest length must be multiple of 8\n", stderr);
    std::abort();
  }
  SipHasher13 hasher;
  hasher.write(first);
  hasher.write(second);
  for (std::size_t block = 0; block < out.size() / 8; ++block) {
    store_big_endian(hasher.finish(), out.data() + 8 * block);
    // Feeds back the whole prefix, not just the new block: 32 bytes of output mean writes of 8,
    // 16, 24 and 32 bytes, the last affecting nothing.
    hasher.write(out.first(8 * (block + 1)));
  }
}

void derive_secret_digest(std::string_view first, std::string_view second, std::span<std::uint8_t> out) {
  derive_secret_digest(bytes_of(first), bytes_of(second), out);
}

std::array<std::uint8_t, 32> network_secret_digest(std::string_view network_name, std::string_view network_secret) {
  std::array<std::uint8_t, 32> digest{};
  derive_secret_digest(network_name, network_secret, digest);
  return digest;
}

std::array<std::uint8_t, 16> derive_data_key_128(std::string_view network_secret) {
  std::array<std::uint8_t, 16> key{};
  derive_secret_digest(network_secret, std::string_view(), key);
  return key;
}

std::array<std::uint8_t, 32> derive_data_key_256(std::string_view network_secret, std::string_view label) {
  std::array<std::uint8_t, 32> key{};
  SipHasher13 hasher;
  hasher.write(bytes_of(network_secret));
  hasher.write(bytes_of(label));
  for (std::size_t block = 0; block < 4; ++block) {
    // Empty for block 0, which therefore adds only its index; block 2 adds 16 key bytes and then
    // the byte 2.
    hasher.write(std::span<const std::uint8_t>(key.data(), 8 * block));
    const std::uint8_t index = static_cast<std::uint8_t>(block);
    hasher.write(std::span<const std::uint8_t>(&index, 1));
    store_big_endian(hasher.finish(), key.data() + 8 * block);
  }
  return key;
}

}  // namespace tarnwick::common
