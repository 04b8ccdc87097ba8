/*
 * Raw packets and table rows meet in one key form. packet_key measures an IPv4 packet and builds a
 * Socks5Entry with its ends swapped, and the table looks that up under its mutex, where accepts
 * and holder_for also want the sending peer in the row's list. The methods that drop rows carry
 * the held objects out of the critical section, so their destructors run with the mutex free. The
 * row count changes under the mutex but is read without it.
 */
#include "tarnwick/gateway/socks5_entries.hpp"

#include <algorithm>

namespace tarnwick::gateway::socks5 {
namespace {

// Copies four bytes unchecked, so `address` must hold at least that many; `port` is already in
// host order.
velmora::net::SocketAddr endpoint(std::span<const std::uint8_t> address, std::uint16_t port) {
  velmora::net::Ipv4Addr v4;
  std::copy_n(address.begin(), 4, v4.octets.begin());
  return velmora::net::SocketAddr{velmora::net::IpAddr(v4), port, 0};
}

}  // namespace

std::string entry_debug(const Socks5Entry& entry) {
  return "Socks5Entry { src: " + velmora::net::to_string(entry.src) + ", dst: " + velmora::net::to_string(entry.dst) +
         ", entry_type: " + std::to_string(static_cast<int>(entry.entry_type)) + " }";
}

void EntryTable::insert(const Socks5Entry& entry, EntryValue value) {
  std::shared_ptr<void> replaced;
  {
    std::lock_guard lock(mutex_);
    // Leaves an existing row untouched and says whether the key was new, so a replacement does not
    // raise the count.
    auto [it, inserted] = rows_.try_emplace(entry);
    if (inserted) {
      count_.fetch_add(1, std::memory_order_relaxed);
    } else {
      // Taken out before the assignment below, which would otherwise drop the old holder while the
      // mutex is held.
      replaced = std::move(it->second.holds);
    }
    it->second = std::move(value);
  }
}

bool EntryTable::remove(const Socks5Entry& entry) {
  std::shared_ptr<void> released;  // released outside the lock
  // Declared after `released`: locals die in reverse order, so the mutex is unlocked before the
  // holder goes.
  std::lock_guard lock(mutex_);
  auto it = rows_.find(entry);
  if (it == rows_.end()) return false;
  released = std::move(it->second.holds);
  rows_.erase(it);
  count_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void EntryTable::clear() {
  std::map<Socks5Entry, EntryValue> gone;
  std::lock_guard lock(mutex_);
  gone.swap(rows_);
  count_.store(0, std::memory_order_relaxed);
}

bool EntryTable::accepts(const Socks5Entry& entry, std::uint32_t from_peer) const {
  std::lock_guard lock(mutex_);
  auto it = rows_.find(entry);
  if (it == rows_.end()) return false;
  const auto& peers = it->second.peers;
  return std::find(peers.begin(), peers.end(), from_peer) != peers.end();
}

std::shared_ptr<void> EntryTable::holder_for(const Socks5Entry& entry, std::uint32_t from_peer) const {
  std::lock_guard lock(mutex_);
  auto it = rows_.find(entry);
  if (it == rows_.end()) return nullptr;
  const auto& peers = it->second.peers;
  if (std::find(peers.begin(), peers.end(), from_peer) == peers.end()) return nullptr;
  // The caller gets a share of its own, so the object outlives a removal right after this; a
  // matching row that holds nothing also gives null.
  return it->second.holds;
}

bool EntryTable::contains(const Socks5Entry& entry) const {
  std::lock_guard lock(mutex_);
  return rows_.contains(entry);
}

bool EntryTable::any_dst_ip_is(const velmora::net::IpAddr& ip) const {
  std::lock_guard lock(mutex_);
  // Rows sort by `src` first, so finding a far end takes a walk over the map.
  return std::any_of(rows_.begin(), rows_.end(), [&](const auto& row) { return row.first.dst.ip == ip; });
}

std::optional<PacketKey> packet_key(std::span<const std::uint8_t> ip) {
  if (ip.size() < 20 || (ip[0] >> 4) != 4) return std::nullopt;
  const std::size_t ihl_bytes = 4u * (ip[0] & 0x0F);
  const std::size_t header = std::max<std::size_t>(ihl_bytes, 20);
  if (header >= ip.size()) return std::nullopt;
  const std::size_t total = (std::size_t{ip[2]} << 8) | ip[3];
  // Bytes past the total length are left out: a 60-byte buffer with a 20-byte header and total 40
  // ends at 40. A total no larger than the header field leaves no payload and gives no key.
  const std::size_t end = std::min(ip.size(), header + (total > ihl_bytes ? total - ihl_bytes : 0));
  if (end <= header) return std::nullopt;
  const auto transport = ip.subspan(header, end - header);
  PacketKey key;
  switch (ip[9]) {
    case 6:
      if (transport.size() < 20) return std::nullopt;
      key.entry.entry_type = EntryType::Tcp;
      break;
    case 17: {
      // The mask drops the don't-fragment bit and keeps more-fragments and the offset, so first,
      // middle and last pieces all count.
      const bool fragment = (ip[6] & 0x3F) != 0 || ip[7] != 0;
      if (fragment) {
        key.udp_fragment = true;
        key.entry.entry_type = EntryType::Udp;
        key.entry.src = endpoint(ip.subspan(16, 4), 0);
        key.entry.dst = endpoint(ip.subspan(12, 4), 0);
        return key;
      }
      if (transport.size() < 8) return std::nullopt;
      key.entry.entry_type = EntryType::Udp;
      break;
    }
    default: return std::nullopt;
  }
  // At least 8 transport bytes are certain here, and TCP and UDP both start with source port, then
  // destination port.
  const auto source_port = static_cast<std::uint16_t>((transport[0] << 8) | transport[1]);
  const auto destination_port = static_cast<std::uint16_t>((transport[2] << 8) | transport[3]);
  key.entry.src = endpoint(ip.subspan(16, 4), destination_port);
  key.entry.dst = endpoint(ip.subspan(12, 4), source_port);
  return key;
}

}  // namespace tarnwick::gateway::socks5
