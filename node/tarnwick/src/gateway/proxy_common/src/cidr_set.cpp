/*
 * Decides whether an IPv4 destination lies in a proxied network and which real address it stands
 * for. refresh() reads the configuration and, when it differs from the last one, has build() make
 * a new table that replaces table_ under mutex_; contains() and is_empty() read the table under
 * the same lock. keep_current() repeats refresh() until the set has no owner left.
 */
#include "tarnwick/gateway/cidr_set.hpp"

#include <algorithm>

namespace tarnwick::gateway {

namespace net = velmora::net;

CidrSet::CidrSet(Reader read) : read_(std::move(read)), table_(std::make_shared<const Table>()) {}

std::shared_ptr<const CidrSet::Table> CidrSet::build(const std::vector<config::ProxyNetworkConfig>& entries) {
  auto table = std::make_shared<Table>();
  for (const auto& entry : entries) {
    const net::Ipv4Network addressed = entry.mapped_cidr.value_or(entry.cidr);
    table->networks.push_back(addressed);
    if (addressed == entry.cidr) continue;
    auto known = std::find_if(table->mapped_to_real.begin(), table->mapped_to_real.end(),
                              [&](const auto& pair) { return pair.first == addressed; });
    if (known != table->mapped_to_real.end()) {
      known->second = entry.cidr;
    } else {
      table->mapped_to_real.emplace_back(addressed, entry.cidr);
    }
  }
  return table;
}

bool CidrSet::refresh() {
  auto entries = read_();
  if (entries == last_) return false;
  // Built before the lock is taken, so lookups do not wait for the build.
  auto table = build(entries);
  last_ = config::clone_proxy_network_configs(entries);
  std::lock_guard lock(mutex_);
  table_ = std::move(table);
  return true;
}

std::optional<net::Ipv4Addr> CidrSet::contains(net::Ipv4Addr destination) const {
  std::lock_guard lock(mutex_);
  const std::uint32_t address = destination.to_u32();
  for (const auto& network : table_->networks) {
    const std::uint8_t prefix = network.prefix_len();
    const std::uint32_t host_mask =
        prefix == 0 ? ~std::uint32_t{0} : prefix >= 32 ? 0 : (std::uint32_t{1} << (32 - prefix)) - 1;
    // Under a /24 the mask is 255, so a difference of 256 or more lies in the network bits. The
    // first matching network in configuration order decides, not the longest prefix.
    if ((network.address().to_u32() ^ address) > host_mask) continue;
    for (const auto& [mapped, real] : table_->mapped_to_real) {
      if (mapped == network) return net::Ipv4Addr::from_u32(real.address().to_u32() | (address & host_mask));
    }
    return destination;
  }
  return std::nullopt;
}

bool CidrSet::is_empty() const {
  std::lock_guard lock(mutex_);
  return table_->networks.empty();
}

boost::asio::awaitable<void> CidrSet::keep_current(std::weak_ptr<CidrSet> set, velmora::async::Clock& clock,
                                                  std::chrono::milliseconds period) {
  for (;;) {
    {
      // The strong pointer is dropped before the sleep, so a waiting task does not keep the set
      // alive.
      auto alive = set.lock();
      if (!alive) co_return;
      alive->refresh();
    }
    co_await clock.sleep_until_next_tick(period);
  }
}

bool is_ipv4_fragment(std::span<const std::uint8_t> packet) {
  if (packet.size() < 8) return false;
  // 0x3F takes the more-fragments bit and the five high offset bits; don't-fragment (0x40) is left
  // out.
  return (packet[6] & 0x3F) != 0 || packet[7] != 0;
}

}  // namespace tarnwick::gateway
