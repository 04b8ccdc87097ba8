#pragma once
// Text pieces of the JSON codec: RFC 3339 time text. (Numbers and strings inside its messages are written by
// velmora::format_float and velmora::quote_debug.)
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::proto::json_text {

// Seconds and nanoseconds since 1970-01-01T00:00:00Z, normalised (nanos in 0..999999999, seconds saturating).
struct Instant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
};
Instant normalise(std::int64_t seconds, std::int64_t nanos);

// "1970-01-01T00:00:01.500Z"; nullopt when the year falls outside -262143..262142.
std::optional<std::string> format_rfc3339(Instant instant);

// Parses an RFC 3339 date and time with an offset ("Z" or "+01:00"); on failure `reason` says why.
std::optional<Instant> parse_rfc3339(std::string_view text, std::string& reason);

}  // namespace tarnwick::proto::json_text
