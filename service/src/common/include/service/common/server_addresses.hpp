#pragma once
// Small read-only functions that the service's API code, its updater and its request handlers share: server
// addresses and the console device's owner. None of them does network input or output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace service::common {

// The family's public API server and official public domain (built-in values).
inline constexpr std::string_view kPublicApiServer = "https://admin.parlane.net";
inline constexpr std::string_view kOfficialPublicDomain = "parlane.net";
inline constexpr std::int32_t kApiPort = 21114;

// The built-in setting, "" when absent.
std::string get_builtin_option(std::string_view key);
// The value in the options snapshot taken at the first call of the process, "" when absent.
std::string get_cached_option(std::string_view key);
// The API server base URL without a trailing "/", or "" when devices are not registered.
std::string get_api_server(std::string_view api, std::string_view custom);
// The address with its port lowered by 2, or an unchanged copy.
std::string api_address_with_port(std::string_view address);
// Host (IPv6 keeps its brackets) and positive port; none when the address has no usable port.
std::optional<std::pair<std::string, std::int32_t>> parse_host_port(std::string_view address);
// The address's host is the official public domain or one of its subdomains.
bool is_official_public_server(std::string_view address);
// The third field of the first line of "ls <flag> <console device>" with at least three fields; "" otherwise.
std::string get_console_owner(std::string_view flag);
// The same field of an output of ls already read as text.
std::string console_owner_field(std::string_view ls_output);

}  // namespace service::common
