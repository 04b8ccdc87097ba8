#pragma once
// The four server settings (ID, relay and API server, and the server's key) and their one-line configuration
// string: compact JSON {"host","relay","api","key"}, base64 with the URL-safe alphabet and "=" padding, characters
// reversed (the padding comes first).

#include <map>
#include <string>
#include <string_view>

#include "velmora/base/result.hpp"

namespace velmora::ui::common {

struct ServerConfig {
  std::string idServer, relayServer, apiServer, key;

  // Each field from its option key ("custom-rendezvous-server", "relay-server", "api-server", "key"); "" when absent.
  static ServerConfig fromOptions(const std::map<std::string, std::string>& options);
  // The configuration string (fields trimmed).
  std::string encode() const;
  // A configuration string or a plain JSON object; the failure text for anything else (a member that is not a
  // text, bytes that are no base64, a text that is no JSON object).
  static velmora::Result<ServerConfig, std::string> decode(std::string_view text);

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

// The option keys in the order they are written.
inline constexpr const char* kServerOptionKeys[] = {"custom-rendezvous-server", "relay-server", "api-server", "key"};

// Trimmed; for the three servers one trailing "/" dropped as well.
std::string clean_server_field(std::string_view text);

}  // namespace velmora::ui::common
