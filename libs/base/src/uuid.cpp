#include "velmora/base/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "velmora/base/hex.hpp"

namespace velmora {
namespace {

// The character at byte `index` (a whole UTF-8 sequence) and its 1-based position in characters.
std::pair<std::string, std::size_t> character_at(std::string_view text, std::size_t index) {
  std::size_t position = 1;
  for (std::size_t i = 0; i < index; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++position;
  }
  std::size_t end = index + 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return {std::string(text.substr(index, end - index)), position};
}

UuidParseError fault(UuidParseError::Kind kind) {
  UuidParseError error;
  error.kind = kind;
  return error;
}

}  // namespace

std::string UuidParseError::description() const {
  switch (kind) {
    case Kind::InvalidCharacter:
      return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `" +
             found_character + "` at " + std::to_string(position);
    case Kind::GroupCount: return "invalid group count: expected 5, found " + std::to_string(found);
    case Kind::GroupLength:
      return "invalid group length in group " + std::to_string(group) + ": expected " + std::to_string(expected) +
             ", found " + std::to_string(found);
    case Kind::SimpleLength:
      return "invalid length: expected length 32 for simple format, found " + std::to_string(found);
  }
  return "invalid UUID";
}

std::string uuid_text(std::span<const std::uint8_t, 16> bytes) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    append_hex(out, bytes[i]);
  }
  return out;
}

Result<UuidBytes, UuidParseError> parse_uuid(std::string_view original, UuidForms forms) {
  std::string_view text = original;
  std::size_t offset = 0;  // bytes stripped in front, so that positions refer to the original text
  // The prefix and the braces are taken off whatever follows them, so that a fault behind them is reported as
  // that fault and not as the prefix's first character. Only the hyphenated form may stand behind either.
  bool hyphenated_only = true;
  if (forms == UuidForms::Hyphenated) {
    // Nothing is taken off: a prefix or a brace is a character that does not belong.
  } else if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
    offset = 9;
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
    offset = 1;
  } else {
    hyphenated_only = false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '-' && hex_value(text[i]) < 0) {
      auto [character, position] = character_at(original, i + offset);
      UuidParseError error = fault(UuidParseError::Kind::InvalidCharacter);
      error.found_character = character;
      error.position = position;
      return err(error);
    }
  }
  std::string digits;
  if (text.find('-') == std::string_view::npos && !hyphenated_only) {
    if (text.size() != 32) {
      UuidParseError error = fault(UuidParseError::Kind::SimpleLength);
      error.found = text.size();
      return err(error);
    }
    digits = text;
  } else {
    std::vector<std::string_view> groups;
    std::size_t start = 0;
    while (true) {
      const std::size_t dash = text.find('-', start);
      groups.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
      if (dash == std::string_view::npos) break;
      start = dash + 1;
    }
    if (groups.size() != 5) {
      UuidParseError error = fault(UuidParseError::Kind::GroupCount);
      error.found = groups.size();
      return err(error);
    }
    static constexpr std::size_t kLengths[5] = {8, 4, 4, 4, 12};
    for (std::size_t g = 0; g < 5; ++g) {
      if (groups[g].size() != kLengths[g]) {
        UuidParseError error = fault(UuidParseError::Kind::GroupLength);
        error.group = g + 1;
        error.expected = kLengths[g];
        error.found = groups[g].size();
        return err(error);
      }
      digits += groups[g];
    }
  }
  UuidBytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(hex_value(digits[2 * i]) << 4 | hex_value(digits[2 * i + 1]));
  }
  return bytes;
}

UuidBytes random_uuid_v4() {
  UuidBytes bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fputs("getrandom failed while making a UUID\n", stderr);
      std::abort();
    }
    filled += static_cast<std::size_t>(got);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return bytes;
}

}  // namespace velmora
