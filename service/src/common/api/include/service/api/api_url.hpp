#pragma once
// Read-only tests and forms of API URLs that the service's API requests share. None does input or output.

#include <string>
#include <string_view>

namespace service::api {

// The URL as logs may show it: scheme, host, a port other than the scheme's default, and the path; never user
// information, query or fragment. "<invalid-url>" for a text that does not parse or has no host.
std::string url_for_log(std::string_view url);

// The URL parses and its path (without query and fragment) ends with "/api/heartbeat".
bool is_heartbeat_url(std::string_view url);

// The URL is on the host (ASCII case ignored) of a configured API server that is not the family's public one.
// Schemes, ports and paths are not compared.
bool is_custom_api_server_url(std::string_view url);

}  // namespace service::api
