#pragma once
// Small helpers for talking to the oracle scripts.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmora/base/hex.hpp"
#include "velmora/testing/oracle.hpp"

namespace service::config::testing {

using velmora::to_hex;

// The bytes of the hex digits an oracle printed; anything else fails the test.
inline std::string bytes_of_oracle_hex(std::string_view digits) {
  const auto bytes = velmora::from_hex(digits);
  EXPECT_TRUE(bytes) << "not hex digit pairs: " << digits;
  return bytes ? std::string(velmora::text_of(*bytes)) : std::string();
}

// The first line an oracle printed; fails the test when it did not exit with 0.
inline std::string oracle_line(const std::string& script, const std::vector<std::string>& args) {
  auto result = velmora::testing::run_oracle(script, args);
  EXPECT_EQ(result.exit_code, 0) << script << ": " << result.err;
  return result.out.substr(0, result.out.find('\n'));
}

// What Python's re.fullmatch makes of `pattern` (with ASCII classes, as std::regex reads \d) over each text: null
// where it does not match, else the list of its groups, a group that took no part being null. The texts must be
// UTF-8. Fails the test and answers an empty list when Python fails.
inline nlohmann::json python_fullmatch_groups(const std::string& pattern, const std::vector<std::string>& texts) {
  std::string lines;
  for (const auto& text : texts) lines += nlohmann::json(text).dump() + "\n";
  auto python = velmora::testing::run_python(
      "import json, re, sys\n"
      "pattern = re.compile(sys.argv[1], re.ASCII)\n"
      "matches = [pattern.fullmatch(json.loads(line)) for line in sys.stdin]\n"
      "print(json.dumps([m.groups() if m else None for m in matches]))\n",
      {pattern}, lines);
  EXPECT_EQ(python.exit_code, 0) << python.err;
  if (python.exit_code != 0) return nlohmann::json::array();
  return nlohmann::json::parse(python.out);
}

}  // namespace service::config::testing
