#pragma once
// The 256 byte values in order, as one text, for the tables that check a helper on every byte.

#include <string>

namespace velmora::base_test {

inline std::string every_byte() {
  std::string out;
  for (int b = 0; b < 256; ++b) out.push_back(static_cast<char>(b));
  return out;
}

}  // namespace velmora::base_test
