#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "tarnwick/core/config_sources.hpp"

namespace tarnwick::core {
namespace {

// Sets the variables of the table for the test's life and removes them after.
class ExpansionVariables : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TWX", "1", 1);
    ::setenv("TWX\xc3\xa9", "2", 1);  // "TWXé": a letter beyond ASCII belongs to the name
    ::setenv("TWX_EMPTY", "", 1);
    ::setenv("1abc", "digits", 1);
    ::unsetenv("TWX_UNSET");
  }
  void TearDown() override {
    for (const char* name : {"TWX", "TWX\xc3\xa9", "TWX_EMPTY", "1abc"}) ::unsetenv(name);
  }
};

std::string expanded(std::string_view text) {
  auto result = expand_environment_variables(text);
  if (!result) return "error: " + result.error();
  return result->text + (result->used_variables ? " (used)" : "");
}

TEST_F(ExpansionVariables, NamesDefaultsAndDollars) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "plain"},
      {"a $$ b", "a $ b (used)"},
      {"$TWX/$TWX", "1/1 (used)"},
      {"${TWX_UNSET:-x}|${TWX_EMPTY:-x}|${TWX}", "x||1 (used)"},
      {"$1abc", "digits (used)"},
      {"${TWX no brace", "${TWX no brace (used)"},
      {"cost: 5$", "cost: 5$ (used)"},
      {"$-", "$- (used)"},
      {"$TWX_UNSET", "error: error looking key 'TWX_UNSET' up: environment variable not found"},
      // Beyond ASCII, letters and digits continue a name; punctuation, symbols and blanks end it.
      {"$TWX\xc3\xa9", "2 (used)"},
      {"$TWX\xef\xbc\x8cnext", "1\xef\xbc\x8cnext (used)"},   // U+FF0C FULLWIDTH COMMA
      {"$TWX\xe2\x82\xac", "1\xe2\x82\xac (used)"},           // U+20AC EURO SIGN
      {"$TWX\xc2\xa0", "1\xc2\xa0 (used)"},                   // U+00A0 NO-BREAK SPACE
      {"$TWX\xe3\x80\x82", "1\xe3\x80\x82 (used)"},           // U+3002 IDEOGRAPHIC FULL STOP
      {"$TWX\xd9\xa3", "error: error looking key 'TWX\xd9\xa3' up: environment variable not found"},  // U+0663 digit
      {"$\xe2\x82\xac", "$\xe2\x82\xac (used)"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(expanded(text), expected) << text;
}

// Every "${" that no "}" follows is copied as written, in time that grows with the text: two million of them (a
// 4 MB file) used to take close to a minute, each one searching the rest of the text for a closing brace.
TEST_F(ExpansionVariables, UnclosedBracesTakeLinearTime) {
  std::string text;
  for (int i = 0; i < 2000000; ++i) text += "${";
  text += "$TWX";
  const auto start = std::chrono::steady_clock::now();
  auto result = expand_environment_variables(text);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, text.substr(0, text.size() - 4) + "1");
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  // A closing brace further on still closes the first "${" before it.
  EXPECT_EQ(expanded("${ ${TWX}"), "error: error looking key ' ${TWX' up: environment variable not found");
  EXPECT_EQ(expanded("${TWX} ${"), "1 ${ (used)");
}

}  // namespace
}  // namespace tarnwick::core
