#pragma once
// Small helpers for talking to the oracle scripts.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "velmora/base/hex.hpp"
#include "velmora/testing/oracle.hpp"

namespace service::config::testing {

using velmora::to_hex;

// Any container of bytes (chars or uint8_t) as hex.
template <class Container>
std::string hex_of(const Container& bytes) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

inline std::string from_hex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// The first line an oracle printed; fails the test when it did not exit with 0.
inline std::string oracle_line(const std::string& script, const std::vector<std::string>& args) {
  auto result = velmora::testing::run_oracle(script, args);
  EXPECT_EQ(result.exit_code, 0) << script << ": " << result.err;
  return result.out.substr(0, result.out.find('\n'));
}

}  // namespace service::config::testing
