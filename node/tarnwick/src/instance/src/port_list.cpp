#include "tarnwick/instance/port_list.hpp"

#include <cstdint>

#include "tarnwick/common/error_constructors.hpp"
#include "tarnwick/common/text_errors.hpp"

namespace tarnwick::instance {
namespace {

velmora::Result<std::uint16_t, common::IntParseError> parse_u16(std::string_view text) {
  using common::IntErrorKind;
  if (text.empty()) return velmora::err(common::IntParseError{IntErrorKind::Empty});
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return velmora::err(common::IntParseError{IntErrorKind::InvalidDigit});
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return velmora::err(common::IntParseError{IntErrorKind::InvalidDigit});
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xFFFF) return velmora::err(common::IntParseError{IntErrorKind::PosOverflow});
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

velmora::Result<std::vector<std::string>, common::Error> parse_port_list(const std::vector<std::string>& ports) {
  std::vector<std::string> out;
  out.reserve(ports.size());
  for (const auto& entry : ports) {
    if (entry.find('-') == std::string::npos) {
      auto port = parse_u16(entry);
      if (!port) return velmora::err(common::Error::wrap_formatted(port.error(), "Invalid port number: " + entry));
      out.push_back(std::to_string(port.value()));
      continue;
    }
    const auto dash = entry.find('-');
    if (entry.find('-', dash + 1) != std::string::npos) {
      return velmora::err(common::Error::from_text("Invalid port range format: " + entry));
    }
    auto start = parse_u16(std::string_view(entry).substr(0, dash));
    if (!start) {
      return velmora::err(common::Error::wrap_formatted(start.error(), "Invalid start port in range: " + entry));
    }
    auto end = parse_u16(std::string_view(entry).substr(dash + 1));
    if (!end) return velmora::err(common::Error::wrap_formatted(end.error(), "Invalid end port in range: " + entry));
    if (start.value() > end.value()) {
      return velmora::err(common::Error::from_text("Start port must be <= end port in range: " + entry));
    }
    out.push_back(entry);
  }
  return out;
}

}  // namespace tarnwick::instance
