#pragma once
// The built-in STUN server lists, used when a configuration has no `stun_servers` / `stun_servers_v6` key and
// left out of a dump when a configuration holds exactly these lists; the TCP list is always the built-in one. An entry "txt:<name>" names a DNS TXT
// record that lists servers; any other entry is one server.

#include <string>
#include <vector>

namespace tarnwick::config {

// Four entries: one "txt:" entry, then three host names without a port.
const std::vector<std::string>& builtin_stun_servers();
// One "txt:" entry.
const std::vector<std::string>& builtin_stun_servers_v6();
// Seven host names without a port, of servers that answer STUN over TCP as well (the TCP list has no
// configuration key: the node always uses these).
const std::vector<std::string>& builtin_tcp_stun_servers();

}  // namespace tarnwick::config
