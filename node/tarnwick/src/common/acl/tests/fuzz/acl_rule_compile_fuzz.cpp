// Rule compilation from outside input: an encoded Rule message (as the configuration and the management API hand
// it over) compiled and matched against a fixed packet, and the raw bytes read as a port range and a network.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tarnwick/acl/acl_rule.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tarnwick::acl::parse_port_range(text);
  (void)tarnwick::acl::parse_ip_network(text);
  ::acl::Rule rule;
  if (!rule.ParseFromArray(data, static_cast<int>(size))) return 0;
  const auto compiled = tarnwick::acl::compile_rule(rule);
  tarnwick::acl::PacketInfo packet;
  packet.protocol = 1;
  packet.src_port = 1234;
  packet.dst_port = 80;
  packet.src_addr = boost::asio::ip::make_address("10.0.0.1");
  packet.dst_addr = boost::asio::ip::make_address("fd00::1");
  (void)tarnwick::acl::rule_matches(compiled, packet);
  return 0;
}
