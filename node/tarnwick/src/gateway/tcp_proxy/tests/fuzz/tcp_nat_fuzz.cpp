// Arbitrary bytes as a peer-manager header and IPv4 packet, through both sides of the TCP proxy's NAT, in stack
// and kernel mode; a rewritten packet is offered to the other side again.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "tarnwick/gateway/tcp_nat.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick::gateway;
  static TcpNatTables tables(64);
  if (size < kPeerHeaderSize + 1) return 0;
  std::array<std::uint8_t, kPeerHeaderSize> header{};
  std::memcpy(header.data(), data, kPeerHeaderSize);
  const std::uint8_t mode = data[kPeerHeaderSize];
  std::vector<std::uint8_t> ip(data + kPeerHeaderSize + 1, data + size);

  TcpNatSettings settings;
  settings.stack_mode = (mode & 1) == 0;
  settings.enable_exit_node = (mode & 2) != 0;
  settings.no_tun = (mode & 4) != 0;
  if ((mode & 8) != 0) settings.virtual_ipv4 = velmora::net::Ipv4Addr{{10, 144, 0, 1}};
  settings.virtual_prefix = static_cast<std::uint8_t>(mode >> 3);  // 0..31, and the /32 edge via 31+
  const ProxiedLookup contains = [](velmora::net::Ipv4Addr dst) -> std::optional<velmora::net::Ipv4Addr> {
    if (dst.octets[0] == 10) return velmora::net::Ipv4Addr{{10, 2, dst.octets[2], dst.octets[3]}};
    return std::nullopt;
  };
  const auto now = std::chrono::steady_clock::now();
  (void)rewrite_from_peer(header, ip, settings, (mode & 16) != 0, contains, tables, now);
  (void)rewrite_from_nic(header, ip, settings, tables, 1);
  (void)rewrite_from_peer(header, ip, settings, false, contains, tables, now);
  if (tables.syn_count() >= 64) (void)tables.sweep_syn(now + std::chrono::minutes(1));
  return 0;
}
