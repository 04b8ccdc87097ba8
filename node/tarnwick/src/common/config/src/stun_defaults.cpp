/*
 * Holds the built-in STUN server lists, each built on its first call and then shared by reference
 * until the program ends.
 */
#include "tarnwick/config/stun_defaults.hpp"

namespace tarnwick::config {

// dump() leaves out a stun_servers setting equal to this list, order included.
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

const std::vector<std::string>& builtin_tcp_stun_servers() {
  static const std::vector<std::string> servers = {
      "stun.cloudflare.com",   "stun.nextcloud.com", "stun.sipgate.net",     "stun.freeswitch.org",
      "stun.stunprotocol.org", "stun.voip.blackberry.com", "stun.radiojar.com",
  };
  return servers;
}

}  // namespace tarnwick::config
