// The reader's number and date-time tokens: their written patterns as Python's regular expressions read them, and
// tokens of any length read to the value a shorter one of the same form gives.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "oracle_util.hpp"
#include "service/config/toml.hpp"
#include "service/config/toml_scalars.hpp"

namespace {

using namespace service::config::toml;
using service::config::testing::python_fullmatch_groups;

// Texts for every pattern: each form, each way of missing it by one character, and digits outside ASCII.
const std::vector<std::string> kTokens = {
    "", "0", "00", "-0", "+0", "+", "-", "1", "12", "1_2", "1__2", "_1", "1_", "12_345", "-9_223", "+1_000", "01",
    "0_1", "1a", "0x", "0x0", "0xFf", "0xf_F", "0x_f", "0xf_", "0xf__f", "0XFF", "0xg", "+0x1", "-0x1", "0x1.5",
    "0o7", "0o8", "0o1_7", "0O7", "0o", "0b1", "0b2", "0b1_0", "0b_1", "0b", "0b1e1", "1.0", "1.", ".5", "1.5e3",
    "1e3", "1E+3", "1e-3", "1e", "1e+", "1e_1", "1e1_0", "1e1__0", "1e01", "0.0", "00.0", "01.5", "-1.5", "+1.5_5",
    "1.5_", "1._5", "1.05", "1.5e3.0", "1.5E", "1.5e+_3", "3.14e", "inf", "nan", "1e3e3", "0e0", "0.e1", "1.2.3",
    "_1.5", "1_000.000_1e-0_3", "1979-05-27", "1979-5-27", "1979-05-2", "1979-05-27T07:32:00", "1979-05-27t07:32:00",
    "1979-05-27 07:32:00", "1979-05-27T07:32:00Z", "1979-05-27T07:32:00z", "1979-05-27T07:32:00.999999-07:00",
    "1979-05-27T07:32:00+07:0", "1979-05-27T07:32:00+0700", "1979-05-27T07:32:00.", "1979-05-27T07:32:00.Z",
    "1979-05-27T07:32", "1979-05-27T", "1979-05-27X07:32:00", "1979-05-27T07:32:00ZZ", "1979-05-27T07:32:00.5Z",
    "1979-05-27T07:32:00+07:00x", "1979-05-27T07:32:00-", "1979-13-45T25:61:61", "19790-05-27", "197-05-27",
    "07:32:00", "07:32:00.5", "07:32:00.", "07:32:00Z", "07:32:00+01:00", "7:32:00", "07:32:0", "07:32", "99:99:99",
    "07-32-00", "12345", "1\n", "1979-05-27\n", "\xd9\xa1", "0x\xd9\xa1", "1979-05-2\xd9\xa1", "07:32:00.\xd9\xa1",
};

// The one-answer matchers against their written patterns.
TEST(TomlScalars, TokenFormsAreTheWrittenPatterns) {
  struct Form {
    std::string pattern;
    bool (*matches)(std::string_view);
  };
  const Form forms[] = {
      {R"([+-]?(0|[1-9](_?[0-9])*))", is_decimal_integer_token},
      {R"(0x[0-9A-Fa-f](_?[0-9A-Fa-f])*)", is_hex_integer_token},
      {R"(0o[0-7](_?[0-7])*)", is_octal_integer_token},
      {R"(0b[01](_?[01])*)", is_binary_integer_token},
      {R"([+-]?(0|[1-9](_?[0-9])*)((\.[0-9](_?[0-9])*)([eE][+-]?[0-9](_?[0-9])*)?|[eE][+-]?[0-9](_?[0-9])*))",
       is_float_token},
      {R"(\d{4}-\d{2}-\d{2})", is_date_token},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.pattern);
    const auto answers = python_fullmatch_groups(form.pattern, kTokens);
    ASSERT_EQ(answers.size(), kTokens.size());
    for (std::size_t i = 0; i < kTokens.size(); ++i) {
      SCOPED_TRACE(kTokens[i]);
      EXPECT_EQ(form.matches(kTokens[i]), !answers[i].is_null());
    }
  }
}

// The date-time pattern, and the groups the reader checks for range: 2 and 3 (the date), 5 to 7 (the time after a
// date) and 11 to 13 (a time alone).
TEST(TomlScalars, DateTimeFieldsAreTheGroupsOfTheWrittenPattern) {
  const std::string pattern =
      R"((\d{4}-(\d{2})-(\d{2})([Tt ](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|[+-]\d{2}:\d{2})?)?)|((\d{2}):(\d{2}):(\d{2})(\.\d+)?))";
  const auto answers = python_fullmatch_groups(pattern, kTokens);
  ASSERT_EQ(answers.size(), kTokens.size());
  auto group = [](const nlohmann::json& groups, std::size_t first, std::size_t second) -> std::string {
    for (std::size_t n : {first, second}) {
      if (n != 0 && !groups[n - 1].is_null()) return groups[n - 1].get<std::string>();
    }
    return "";
  };
  for (std::size_t i = 0; i < kTokens.size(); ++i) {
    SCOPED_TRACE(kTokens[i]);
    const auto fields = date_time_fields(kTokens[i]);
    ASSERT_EQ(fields.has_value(), !answers[i].is_null());
    if (!fields) continue;
    const auto& groups = answers[i];
    EXPECT_EQ(fields->month, group(groups, 2, 0));
    EXPECT_EQ(fields->day, group(groups, 3, 0));
    EXPECT_EQ(fields->hour, group(groups, 5, 11));
    EXPECT_EQ(fields->minute, group(groups, 6, 12));
    EXPECT_EQ(fields->second, group(groups, 7, 13));
  }
}

// The reader's answer for "v = <token>" as one line: the error, or the value's kind and value.
std::string reading_of(const std::string& token) {
  auto doc = parse("v = " + token + "\n");
  if (!doc) return "error " + doc.error();
  const auto& data = doc->find_last("v")->data;
  if (auto i = std::get_if<std::int64_t>(&data)) return "integer " + std::to_string(*i);
  if (auto d = std::get_if<double>(&data)) {
    std::ostringstream out;
    out.precision(17);
    out << *d;
    return "float " + out.str();
  }
  if (auto t = std::get_if<service::config::toml::DateTime>(&data)) {
    return "date-time of " + std::to_string(t->text.size()) + (t->text == token ? " as written" : " altered");
  }
  return "another kind";
}

// A backtracking regular-expression engine recurses once a character: each of these overflowed the stack.
TEST(TomlScalars, TokensOfAnyLengthAreRead) {
  const std::string digits(200000, '1');
  const std::string zeros(200000, '0');
  std::string grouped = "1";
  for (int i = 0; i < 100000; ++i) grouped += "_1";
  struct Case {
    std::string token, reading;
  };
  const Case cases[] = {
      {digits, "error line 1: integer out of range"},
      {"-" + digits, "error line 1: integer out of range"},
      {grouped, "error line 1: integer out of range"},
      {"0x" + zeros + "2a", "integer 42"},
      {"0o" + zeros + "17", "integer 15"},
      {"0b" + zeros + "101", "integer 5"},
      {"0x" + std::string(200000, 'f'), "error line 1: integer out of range"},
      {digits + "x", "error line 1: invalid value"},
      {digits + "_", "error line 1: invalid value"},
      {"0." + zeros + "5", "float 0"},
      {"1.5" + zeros, "float 1.5"},
      {"-2" + std::string("e") + zeros + "3", "float -2000"},
      {"1" + zeros + ".0", "float inf"},
      {"1." + digits + "e" + zeros, "float 1.1111111111111112"},
      {"0." + grouped + "e1", "float 1.1111111111111112"},
      {"07:32:00." + digits, "date-time of 200009 as written"},
      {"1979-05-27T07:32:00." + digits + "Z", "date-time of 200021 as written"},
      {"1979-05-27 07:32:00." + digits + "+01:00", "date-time of 200026 as written"},
      {"07:32:00." + digits + "Z", "error line 1: invalid value"},
      {"07:32:00." + digits + "x", "error line 1: invalid value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token.substr(0, 40));
    EXPECT_EQ(reading_of(c.token), c.reading);
  }
}

}  // namespace
