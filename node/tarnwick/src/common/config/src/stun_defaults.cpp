#include "tarnwick/config/stun_defaults.hpp"

namespace tarnwick::config {

const std::vector<std::string>& builtin_stun_servers() {
  static const std::vector<std::string> servers = {
      "txt:stun.tw.net",
      "stun.cloudflare.com",
      "stun.l.google.com",
      "stun.nextcloud.com",
  };
  return servers;
}

const std::vector<std::string>& builtin_stun_servers_v6() {
  static const std::vector<std::string> servers = {"txt:stun-v6.tw.net"};
  return servers;
}

}  // namespace tarnwick::config
