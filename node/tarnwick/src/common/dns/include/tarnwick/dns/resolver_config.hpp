#pragma once
// What the process resolver is built from: the system resolver configuration (name servers and the options line
// of resolv.conf; domain and search lines are read past, names are queried as given), the hosts table, and the
// fallback servers asked after the system's.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace tarnwick::dns {

struct ResolverOptions {
  std::chrono::milliseconds timeout{5000};
  int attempts = 2;
  int ndots = 1;
};

struct SystemResolverConfig {
  std::vector<boost::asio::ip::address> name_servers;
  ResolverOptions options;
};

// None when the text lists no usable name server (the caller then works from the fallbacks alone).
std::optional<SystemResolverConfig> parse_resolv_conf(std::string_view text);
std::optional<SystemResolverConfig> read_resolv_conf(const std::string& path);

// Lower-cased name -> its addresses in file order. Lines that do not parse are skipped.
using HostsTable = std::map<std::string, std::vector<boost::asio::ip::address>>;
HostsTable parse_hosts(std::string_view text);
// An empty table when the file is missing or unreadable.
HostsTable read_hosts(const std::string& path);

// The two fallback resolvers when no setting names others.
inline constexpr std::string_view kDefaultFallbackServers[] = {"1.1.1.1", "8.8.8.8"};

struct DnsSettings {
  // Servers asked after the system's, each "address" or "address:port" ("[v6]:port"); port 53 by default.
  std::vector<std::string> fallback_servers{std::begin(kDefaultFallbackServers), std::end(kDefaultFallbackServers)};
  std::string resolv_conf_path = "/etc/resolv.conf";
  std::string hosts_path = "/etc/hosts";
};

}  // namespace tarnwick::dns
