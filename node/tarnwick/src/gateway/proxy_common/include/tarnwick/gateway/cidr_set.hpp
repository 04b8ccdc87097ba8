#pragma once
// The IPv4 networks a subnet proxy serves for its peers, as the peers address them, with the translation from a
// mapped network to the real one behind it. Built from the node's proxied-network configuration; each proxy owns
// one and keeps it current with keep_current().

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "tarnwick/config/config_records.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/net/ip_addr.hpp"
#include "velmora/net/ip_network.hpp"

namespace tarnwick::gateway {

class CidrSet {
 public:
  using Reader = std::function<std::vector<config::ProxyNetworkConfig>()>;

  // Empty until the first refresh(). `read` gives the current proxied-network list.
  explicit CidrSet(Reader read);

  // Reads the configuration once and rebuilds when it differs from the last read (any field, the allow texts
  // included). A lookup sees either the old set or the new one, never a part of it. Returns whether it rebuilt.
  bool refresh();

  // When a configured network holds `destination` (the first in configuration order decides): the real address
  // behind it (the destination itself for a network without a mapping).
  std::optional<velmora::net::Ipv4Addr> contains(velmora::net::Ipv4Addr destination) const;
  bool is_empty() const;

  // Refreshes `set` now and then every `period` of `clock` (which outlives the task) until the set is gone.
  static boost::asio::awaitable<void> keep_current(std::weak_ptr<CidrSet> set, velmora::async::Clock& clock,
                                                   std::chrono::milliseconds period = std::chrono::seconds(1));

 private:
  struct Table {
    // For each entry its mapped network when it has one, else its real one; configuration order, repeats kept.
    std::vector<velmora::net::Ipv4Network> networks;
    // Mapped network to real network, for entries whose two differ; a later entry replaces an earlier one.
    std::vector<std::pair<velmora::net::Ipv4Network, velmora::net::Ipv4Network>> mapped_to_real;
  };
  static std::shared_ptr<const Table> build(const std::vector<config::ProxyNetworkConfig>& entries);

  Reader read_;
  std::vector<config::ProxyNetworkConfig> last_;  // refresh() only
  mutable std::mutex mutex_;
  std::shared_ptr<const Table> table_;
};

// Whether an IPv4 packet is a fragment: more-fragments set or a fragment offset other than 0 (don't-fragment does
// not count). False for fewer than 8 bytes.
bool is_ipv4_fragment(std::span<const std::uint8_t> packet);

// Whether `ip` is an IPv4 packet (a whole header's worth of bytes) of `protocol`, IPv4's protocol number: the
// first test of each proxy's filter.
inline bool is_ipv4_of_protocol(std::span<const std::uint8_t> ip, std::uint8_t protocol) {
  return ip.size() >= 20 && (ip[0] >> 4) == 4 && ip[9] == protocol;
}

}  // namespace tarnwick::gateway
