#pragma once
// The STUN interop tests read the oracles' messages as hex text.

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::stun::test {

// Two hex digits a byte, no separators (what velmora::to_hex writes).
inline std::vector<std::uint8_t> from_hex(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace tarnwick::stun::test
