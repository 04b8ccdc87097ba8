#pragma once
// The written forms of TOML's number and date-time tokens, as the reader recognises them. Each is matched by hand
// rather than with std::regex: a backtracking engine recurses once a character, so a configuration file holding a
// long number or fraction would run the reader out of stack.
#include <optional>
#include <string_view>

namespace service::config::toml {

// "[+-]?(0|[1-9](_?[0-9])*)"
bool is_decimal_integer_token(std::string_view token);
// "0x[0-9A-Fa-f](_?[0-9A-Fa-f])*"
bool is_hex_integer_token(std::string_view token);
// "0o[0-7](_?[0-7])*"
bool is_octal_integer_token(std::string_view token);
// "0b[01](_?[01])*"
bool is_binary_integer_token(std::string_view token);
// "[+-]?(0|[1-9](_?[0-9])*)((\.[0-9](_?[0-9])*)([eE][+-]?[0-9](_?[0-9])*)?|[eE][+-]?[0-9](_?[0-9])*)"
bool is_float_token(std::string_view token);
// "\d{4}-\d{2}-\d{2}" (\d being 0-9)
bool is_date_token(std::string_view token);

// The two-digit fields of a date-time token that the reader checks for range; empty for a field the token has not.
// They view the token.
struct DateTimeFields {
  std::string_view month, day, hour, minute, second;
  std::string_view offset_hour, offset_minute;  // the two numbers of a "+hh:mm" or "-hh:mm" zone
};

// "(\d{4}-(\d{2})-(\d{2})([Tt ](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|[+-]\d{2}:\d{2})?)?)|((\d{2}):(\d{2}):(\d{2})(\.\d+)?)"
// (\d being 0-9): the fields are its groups 2 and 3, and 5 to 7 or 11 to 13, and the digits of a numeric zone.
// None when the token does not match.
std::optional<DateTimeFields> date_time_fields(std::string_view token);

}  // namespace service::config::toml
