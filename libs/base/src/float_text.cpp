#include "velmora/base/float_text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace velmora {
namespace {

// The shortest digits of a value as 0.digits x 10^point.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int point = 0;
};

// From the scientific form "-d.ddde-XX" that to_chars writes with the shortest digits of the value's own type.
template <class T>
ShortestDigits shortest_digits(T value) {
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));
  ShortestDigits out;
  if (text.front() == '-') {
    out.negative = true;
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  for (const char c : text.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  out.point = exponent + 1;
  return out;
}

std::string positional(const ShortestDigits& d, int lowest_point, int highest_point) {
  const auto length = static_cast<int>(d.digits.size());
  const int p = d.point;
  std::string out = d.negative ? "-" : "";
  if (p >= length && p <= highest_point) {
    out += d.digits;
    out.append(static_cast<std::size_t>(p - length), '0');
    out += ".0";
  } else if (p > 0 && p <= highest_point) {
    out.append(d.digits, 0, static_cast<std::size_t>(p));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(p));
  } else if (p >= lowest_point && p <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-p), '0');
    out += d.digits;
  } else {
    out += d.digits.front();
    if (length > 1) {
      out += '.';
      out.append(d.digits, 1);
    }
    out += 'e';
    out += std::to_string(p - 1);
  }
  return out;
}

template <class T>
std::string compact(T value) {
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, written.ptr);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

template <class T>
std::string format(T value, FloatForm form) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  switch (form) {
    case FloatForm::Compact:
      return compact(value);
    case FloatForm::Positional16:
      return positional(shortest_digits(value), -4, 16);
    case FloatForm::Positional13:
      return positional(shortest_digits(value), -5, 13);
  }
  return compact(value);
}

}  // namespace

std::string format_float(double value, FloatForm form) { return format(value, form); }

std::string format_float(float value, FloatForm form) { return format(value, form); }

}  // namespace velmora
