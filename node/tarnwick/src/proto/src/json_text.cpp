/*
 * Converts between seconds and nanoseconds since the Unix epoch and RFC 3339 text, using integer
 * arithmetic alone. Formatting splits the seconds into a day number and a time of day, turns the
 * day into a calendar date and prints it in UTC. Parsing walks the text once from left to right,
 * checks the ranges, then rebuilds the day number and subtracts the offset. Neither direction
 * calls normalise, so the formatter relies on nanos already lying in 0..999999999.
 */
#include "json_text.hpp"

#include <cstdio>
#include <limits>

namespace tarnwick::proto::json_text {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kMinYear = -262'143;
constexpr std::int64_t kMaxYear = 262'142;

// Integer division truncates towards zero, so the quotient drops by one when a remainder is left
// and the signs differ. For second -1, -1 / 86400 is 0 with remainder -1, which gives day -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (the civil-calendar algorithms of H. Hinnant).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the previous year, so a leap day falls at the
  // year's end. 1970-01-01 gives year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
  // 135080 - 719468 is 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections remove leap days before the division. On the era's last day, 146096, they
  // leave 145999 / 365 = 399, where the plain division would give 400, one year too many.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month indexes the table directly, so it must already be in 1..12.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

}  // namespace

Instant normalise(std::int64_t seconds, std::int64_t nanos) {
  if (nanos <= -kNanosPerSecond || nanos >= kNanosPerSecond) {
    std::int64_t carry = nanos / kNanosPerSecond;
    std::int64_t sum;
    // The carry has the sign of nanos, so on overflow that sign tells which end of the range to
    // saturate to.
    if (__builtin_add_overflow(seconds, carry, &sum)) {
      return nanos < 0 ? Instant{std::numeric_limits<std::int64_t>::min(), 0}
                       : Instant{std::numeric_limits<std::int64_t>::max(), 999'999'999};
    }
    seconds = sum;
    nanos %= kNanosPerSecond;
  }
  if (nanos < 0) {
    if (seconds == std::numeric_limits<std::int64_t>::min()) return Instant{seconds, 0};
    // Borrows one second to make nanos positive: 0 s and -1500000000 ns become -1 s and -500000000
    // ns above, then -2 s and 500000000 ns here.
    seconds -= 1;
    nanos += kNanosPerSecond;
  }
  return Instant{seconds, static_cast<std::int32_t>(nanos)};
}

std::optional<std::string> format_rfc3339(Instant instant) {
  std::int64_t days = floor_div(instant.seconds, kSecondsPerDay);
  // Dates beyond the supported years are refused before any arithmetic on them can overflow.
  if (days > days_from_civil(kMaxYear, 12, 31) || days < days_from_civil(kMinYear, 1, 1)) return std::nullopt;
  // Because the day was rounded down, this lies in 0..86399 even before 1970; second -1 gives
  // 86399, or 23:59:59.
  std::int64_t of_day = instant.seconds - days * kSecondsPerDay;
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  char buf[96];
  int n;
  if (year >= 0 && year <= 9999) {
    n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(year));
  } else {
    // The width of five includes the sign, so year -1 prints as -0001 and year 10000 as +10000.
    n = std::snprintf(buf, sizeof buf, "%+05lld", static_cast<long long>(year));
  }
  std::string out(buf, static_cast<std::size_t>(n));
  n = std::snprintf(buf, sizeof buf, "-%02u-%02uT%02lld:%02lld:%02lld", month, day,
                    static_cast<long long>(of_day / 3600), static_cast<long long>(of_day / 60 % 60),
                    static_cast<long long>(of_day % 60));
  out.append(buf, static_cast<std::size_t>(n));
  std::int32_t nanos = instant.nanos;
  // Prints three, six or nine digits, the fewest that lose nothing: 500000000 gives .500 and
  // 1500000 gives .001500. Zero nanos print no fraction.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03d", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06d", nanos / 1'000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09d", nanos);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += 'Z';
  return out;
}

std::optional<Instant> parse_rfc3339(std::string_view text, std::string& reason) {
  std::size_t pos = 0;
  // Set by the helpers below when the text runs out, so that invalid() can tell a cut-off input
  // from a wrong character.
  bool short_input = false;
  auto digits = [&](int count, std::int64_t& value) {
    value = 0;
    for (int i = 0; i < count; ++i) {
      if (pos >= text.size()) {
        short_input = true;
        return false;
      }
      char c = text[pos];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
      ++pos;
    }
    return true;
  };
  auto expect = [&](auto accept) {
    if (pos >= text.size()) {
      short_input = true;
      return false;
    }
    if (!accept(text[pos])) return false;
    ++pos;
    return true;
  };
  auto invalid = [&]() -> std::optional<Instant> {
    reason = short_input ? "premature end of input" : "input contains invalid characters";
    return std::nullopt;
  };
  std::int64_t year, month, day, hour, minute, second;
  if (!digits(4, year) || !expect([](char c) { return c == '-'; }) || !digits(2, month) ||
      !expect([](char c) { return c == '-'; }) || !digits(2, day) ||
      !expect([](char c) { return c == 'T' || c == 't' || c == ' '; }) || !digits(2, hour) ||
      !expect([](char c) { return c == ':'; }) || !digits(2, minute) || !expect([](char c) { return c == ':'; }) ||
      !digits(2, second)) {
    return invalid();
  }
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, which truncates the fraction and keeps
      // nanos below one second.
      if (count < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return invalid();
    // Scales a short fraction up to nanoseconds: .5 reads as 5 and is multiplied by ten eight
    // times.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (pos >= text.size()) {
    short_input = true;
    return invalid();
  }
  char zone = text[pos];
  if (zone == 'Z' || zone == 'z') {
    ++pos;
  } else if (zone == '+' || zone == '-') {
    ++pos;
    std::int64_t oh, om;
    if (!digits(2, oh) || !expect([](char c) { return c == ':'; }) || !digits(2, om)) return invalid();
    if (oh > 23 || om > 59) {
      reason = "input is out of range";
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (zone == '-' ? -1 : 1);
  } else {
    return invalid();
  }
  if (pos != text.size()) {
    reason = "trailing input";
    return std::nullopt;
  }
  // The month is tested first because days_in_month needs it in range. A leap second written as 60
  // is refused.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, static_cast<unsigned>(month)) || hour > 23 ||
      minute > 59 || second > 59) {
    reason = "input is out of range";
    return std::nullopt;
  }
  std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Local time minus its offset is UTC: 1970-01-01T01:00:00+01:00 gives 3600 - 3600 = 0.
  std::int64_t seconds = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  return Instant{seconds, static_cast<std::int32_t>(nanos)};
}

}  // namespace tarnwick::proto::json_text
