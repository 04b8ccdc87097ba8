#pragma once
// Small helpers shared by the tests of the protocol messages.
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "velmora/base/hex.hpp"

namespace tarnwick::proto::test {

// "08 01 20 02" <-> bytes, as the tables of these tests write them (the oracle's lines have no blanks).
inline std::string hex(std::string_view bytes) { return velmora::to_hex(bytes, velmora::HexCase::Lower, " "); }

inline std::string unhex(std::string_view text) {
  std::string digits(text);
  std::erase(digits, ' ');
  const auto bytes = velmora::from_hex(digits);
  if (!bytes) throw std::invalid_argument("not hex digit pairs: " + std::string(text));
  return std::string(velmora::text_of(*bytes));
}

inline std::string env_or_throw(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) throw std::runtime_error(std::string(name) + " is not set by the test registration");
  return value;
}

}  // namespace tarnwick::proto::test
