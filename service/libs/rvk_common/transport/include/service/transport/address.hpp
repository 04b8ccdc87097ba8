#pragma once
// "host:port" texts of server addresses as the user's settings give them. The port must be a decimal number in
// 1-65535: a text such as "99999" is refused here instead of reaching the system's address lookup, which would
// take it modulo 65536 and connect somewhere else.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace service::transport {

struct HostPort {
  std::string host;  // an IPv6 literal without its brackets
  std::uint16_t port = 0;
};

// A decimal port in 1-65535 (digits only, no sign, no spaces).
std::optional<std::uint16_t> parse_port(std::string_view text);

// Splits at the last ":"; "[v6]:port" loses its brackets. None when there is no ":", the host is empty or the port
// is not a valid port.
std::optional<HostPort> split_host_port(std::string_view text);

}  // namespace service::transport
