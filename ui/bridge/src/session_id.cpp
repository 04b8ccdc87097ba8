#include "velmora/ui/bridge/session_id.hpp"

#include <algorithm>
#include <cctype>
#include <random>

#include "velmora/base/hex.hpp"

namespace velmora::ui::bridge {

SessionId::SessionId(std::string text) : text_(std::move(text)) {
  std::transform(text_.begin(), text_.end(), text_.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
}

SessionId SessionId::random() {
  std::random_device device;
  std::array<uint8_t, 16> bytes{};
  for (auto& byte : bytes) byte = static_cast<uint8_t>(device());
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return SessionId(velmora::uuid_text(bytes));
}

std::optional<std::array<uint8_t, 16>> SessionId::bytes() const {
  if (text_.size() != 36) return std::nullopt;
  std::array<uint8_t, 16> out{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text_.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text_[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    const int high = nibble(text_[i]);
    const int low = i + 1 < text_.size() ? nibble(text_[i + 1]) : -1;
    if (high < 0 || low < 0) return std::nullopt;
    out[byte++] = static_cast<uint8_t>(high << 4 | low);
    i += 2;
  }
  return out;
}

}  // namespace velmora::ui::bridge
