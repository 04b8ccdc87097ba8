#pragma once
// The one owning byte string of the repository, and views that read a text's bytes or bytes as text without a copy.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace velmora {

using Bytes = std::vector<std::uint8_t>;

// The bytes of `text`, valid as long as the text is.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// `bytes` read as characters, valid as long as the bytes are.
inline std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace velmora
