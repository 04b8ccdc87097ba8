#include "service/config/util.hpp"

#include <limits>
#include <vector>

#include "service/config/app_name.hpp"
#include "velmora/paths/platform_paths.hpp"
#include "service/system_facts/system_facts.hpp"
#include "velmora/base/utf8.hpp"

namespace service::config {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The value of one piece: an optional sign and decimal digits within the 64-bit range, else 0.
std::int64_t piece_value(std::string_view piece) {
  bool negative = false;
  if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
    negative = piece.front() == '-';
    piece.remove_prefix(1);
  }
  if (piece.empty()) return 0;
  std::int64_t value = 0;  // accumulated negatively so that the most negative value fits
  for (char c : piece) {
    if (c < '0' || c > '9') return 0;
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, c - '0', &value)) return 0;
  }
  if (!negative) {
    if (value == kMin) return 0;
    value = -value;
  }
  return value;
}

// value * factor + add, saturating at the ends of the 64-bit range instead of overflowing.
std::int64_t combine(std::int64_t value, std::int64_t factor, std::int64_t add) {
  std::int64_t product;
  if (__builtin_mul_overflow(value, factor, &product)) return (value < 0) != (factor < 0) ? kMin : kMax;
  std::int64_t sum;
  if (__builtin_add_overflow(product, add, &sum)) return add < 0 ? kMin : kMax;
  return sum;
}

}  // namespace

std::int64_t get_version_number(std::string_view version) {
  const auto dash = version.find('-');
  const std::string_view release = version.substr(0, dash);
  std::optional<std::string_view> build;
  if (dash != std::string_view::npos) {
    std::string_view rest = version.substr(dash + 1);
    build = rest.substr(0, rest.find('-'));
  }
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const auto dot = release.find('.', start);
    pieces.push_back(release.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::int64_t number = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::int64_t value = piece_value(pieces[i]);
    const bool last = i + 1 == pieces.size();
    number = combine(number, 1000, last ? combine(value, 10, 0) : value);
  }
  if (build) number = combine(number, 1, piece_value(*build));
  return number;
}

std::string current_username_or_unknown() {
  auto name = system_facts::system_facts()->effective_user_name();
  if (!name) return "Unknown";
  std::string text = *name;
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (text.empty() || !velmora::is_valid_utf8(text)) return "Unknown";
  return text;
}

bool is_installed() {
  auto path = system_facts::system_facts()->executable_path();
  if (!path) return false;
  const std::string text = velmora::is_valid_utf8(*path) ? *path : std::string();
  const std::string prefix =
      (velmora::paths::PlatformPaths::current()->applications() / (get_app_name() + ".app")).string();
  return text.starts_with(prefix);
}

boost::asio::awaitable<void> sleep_seconds(velmora::async::Clock& clock, float seconds) {
  co_await clock.sleep_for(velmora::async::duration_from_seconds(seconds));
}

}  // namespace service::config
