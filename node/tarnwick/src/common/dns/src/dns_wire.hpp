#pragma once
// Walking a raw DNS message by hand, for what c-ares's readers leave out: names skipped (its big-endian fields are
// read with velmora::load_be16).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarnwick::dns::wire {

inline constexpr std::size_t kHeaderSize = 12;

// The offset just past the name that starts at `at`, or nothing when it runs off the message. A compression
// pointer ends the name where it stands, so no loop can form here.
inline std::optional<std::size_t> skip_name(std::span<const std::uint8_t> m, std::size_t at) {
  while (at < m.size()) {
    const std::uint8_t length = m[at];
    if (length == 0) return at + 1;
    if ((length & 0xC0) == 0xC0) {
      if (at + 2 > m.size()) return std::nullopt;
      return at + 2;
    }
    // 0x40 and 0x80 label kinds are not in use; such a message is not read further.
    if ((length & 0xC0) != 0) return std::nullopt;
    at += 1 + length;
  }
  return std::nullopt;
}

}  // namespace tarnwick::dns::wire
