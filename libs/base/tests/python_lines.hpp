#pragma once
// The lines a short Python program prints, for the known-answer checks of this folder's helpers.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "velmora/testing/oracle.hpp"

namespace velmora::base_test {

// Runs `code` with Debian's python3 and `args`; a non-zero exit fails the calling test.
inline std::vector<std::string> python_lines(const std::string& code, const std::vector<std::string>& args) {
  const auto result = velmora::testing::run_python(code, args);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> lines;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace velmora::base_test
