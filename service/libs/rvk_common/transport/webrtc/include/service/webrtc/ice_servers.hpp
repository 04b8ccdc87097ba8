#pragma once
// The ICE server list made from the option "ice-servers": a comma-separated list of stun:, stuns:, turn: and
// turns: URLs. Unusable pieces are dropped (some with a warning) without affecting the others; when no STUN URL
// is left, one entry with the built-in public STUN servers goes first.

#include <string>
#include <string_view>
#include <vector>

namespace service::webrtc {

struct IceServer {
  std::vector<std::string> urls;  // "scheme:host:port"
  std::string username;
  std::string credential;

  bool operator==(const IceServer&) const = default;
  // The entry for logs: the URLs, and the username and credential masked ("***" when set, "" when empty).
  std::string debug() const;
};

struct IceServerSettings {
  // Public STUN servers used when the option names none; each "stun:host:port".
  std::vector<std::string> builtin_stun_urls = {
      "stun:stun.l.google.com:19302",
      "stun:stun1.l.google.com:19302",
      "stun:stun.cloudflare.com:3478",
      "stun:stun.nextcloud.com:443",
  };
};

std::vector<IceServer> ice_servers_from_option(std::string_view option, const IceServerSettings& settings = {});

}  // namespace service::webrtc
