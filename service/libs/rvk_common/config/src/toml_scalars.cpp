// TOML's number and date-time tokens matched by hand. Each pattern is read left to right without going back: a run
// of digits always ends before a character that cannot be a digit or "_" followed by a digit, and what may come
// after a run ('.', 'e', 'E', ':', a zone or the end) is never such a character.
#include "service/config/toml_scalars.hpp"

#include <cstddef>

namespace service::config::toml {

namespace {

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_decimal_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }
bool is_binary_digit(char c) { return c == '0' || c == '1'; }

// "d(_?d)*" from `at`: the end of the longest run, or none when no digit stands at `at`.
template <class Digit>
std::optional<std::size_t> grouped_digits(std::string_view text, std::size_t at, Digit digit) {
  if (at >= text.size() || !digit(text[at])) return std::nullopt;
  std::size_t i = at + 1;
  while (i < text.size()) {
    if (digit(text[i])) {
      ++i;
    } else if (text[i] == '_' && i + 1 < text.size() && digit(text[i + 1])) {
      i += 2;
    } else {
      break;
    }
  }
  return i;
}

// "[+-]?(0|[1-9](_?[0-9])*)" from the start: its end, or none.
std::optional<std::size_t> decimal_integer_end(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i < text.size() && text[i] == '0') return i + 1;
  if (i >= text.size() || text[i] < '1' || text[i] > '9') return std::nullopt;
  return grouped_digits(text, i, is_decimal_digit);
}

// "[eE][+-]?[0-9](_?[0-9])*" from `at`: its end, or none.
std::optional<std::size_t> exponent_end(std::string_view text, std::size_t at) {
  if (at >= text.size() || (text[at] != 'e' && text[at] != 'E')) return std::nullopt;
  std::size_t i = at + 1;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  return grouped_digits(text, i, is_decimal_digit);
}

template <class Digit>
bool is_prefixed_integer(std::string_view token, std::string_view prefix, Digit digit) {
  if (!token.starts_with(prefix)) return false;
  auto end = grouped_digits(token, prefix.size(), digit);
  return end && *end == token.size();
}

// Exactly `count` digits 0-9 at `at`.
bool digits_at(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return false;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!is_decimal_digit(text[i])) return false;
  }
  return true;
}

bool char_at(std::string_view text, std::size_t at, char c) { return at < text.size() && text[at] == c; }

// "\d{2}:\d{2}:\d{2}(\.\d+)?" from `at`, filling the three fields: the end, or none.
std::optional<std::size_t> time_end(std::string_view text, std::size_t at, DateTimeFields& fields) {
  if (!digits_at(text, at, 2) || !char_at(text, at + 2, ':') || !digits_at(text, at + 3, 2) ||
      !char_at(text, at + 5, ':') || !digits_at(text, at + 6, 2)) {
    return std::nullopt;
  }
  fields.hour = text.substr(at, 2);
  fields.minute = text.substr(at + 3, 2);
  fields.second = text.substr(at + 6, 2);
  std::size_t i = at + 8;
  if (char_at(text, i, '.') && digits_at(text, i + 1, 1)) {
    i += 2;
    while (i < text.size() && is_decimal_digit(text[i])) ++i;
  }
  return i;
}

}  // namespace

bool is_decimal_integer_token(std::string_view token) {
  auto end = decimal_integer_end(token);
  return end && *end == token.size();
}

bool is_hex_integer_token(std::string_view token) { return is_prefixed_integer(token, "0x", is_hex_digit); }
bool is_octal_integer_token(std::string_view token) { return is_prefixed_integer(token, "0o", is_octal_digit); }
bool is_binary_integer_token(std::string_view token) { return is_prefixed_integer(token, "0b", is_binary_digit); }

bool is_float_token(std::string_view token) {
  auto end = decimal_integer_end(token);
  if (!end) return false;
  if (char_at(token, *end, '.')) {
    end = grouped_digits(token, *end + 1, is_decimal_digit);
    if (!end) return false;
    if (*end == token.size()) return true;
  }
  end = exponent_end(token, *end);
  return end && *end == token.size();
}

bool is_date_token(std::string_view token) {
  return token.size() == 10 && digits_at(token, 0, 4) && token[4] == '-' && digits_at(token, 5, 2) &&
         token[7] == '-' && digits_at(token, 8, 2);
}

std::optional<DateTimeFields> date_time_fields(std::string_view token) {
  DateTimeFields fields;
  if (char_at(token, 2, ':')) {
    auto end = time_end(token, 0, fields);
    if (!end || *end != token.size()) return std::nullopt;
    return fields;
  }
  if (token.size() < 10 || !is_date_token(token.substr(0, 10))) return std::nullopt;
  fields.month = token.substr(5, 2);
  fields.day = token.substr(8, 2);
  if (token.size() == 10) return fields;
  if (token[10] != 'T' && token[10] != 't' && token[10] != ' ') return std::nullopt;
  auto end = time_end(token, 11, fields);
  if (!end) return std::nullopt;
  std::size_t i = *end;
  if (char_at(token, i, 'Z') || char_at(token, i, 'z')) {
    ++i;
  } else if ((char_at(token, i, '+') || char_at(token, i, '-')) && digits_at(token, i + 1, 2) &&
             char_at(token, i + 3, ':') && digits_at(token, i + 4, 2)) {
    fields.offset_hour = token.substr(i + 1, 2);
    fields.offset_minute = token.substr(i + 4, 2);
    i += 6;
  }
  if (i != token.size()) return std::nullopt;
  return fields;
}

}  // namespace service::config::toml
