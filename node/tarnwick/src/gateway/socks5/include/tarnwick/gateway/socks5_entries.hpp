#pragma once
// The flows the SOCKS5 server and the port forwards opened through the user-space stack, and how a peer's packet
// is matched to one of them.
//
// A row is keyed from the stack's side: `src` is the stack's end of the flow, `dst` the far end in the virtual
// network. A peer's answer matches with source and destination swapped (packet_key does the swap). Each row keeps
// the peers that the route named for its destination when the flow was opened: a packet for the flow from any
// other peer is not the flow's (so no peer can feed a local client's connection).
//
// Threads: the table locks itself; every call may come from any thread and none waits on I/O.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora/net/socket_addr.hpp"

namespace tarnwick::gateway::socks5 {

enum class EntryType : std::uint8_t { Udp = 1, Tcp = 2 };

struct Socks5Entry {
  velmora::net::SocketAddr src;
  velmora::net::SocketAddr dst;
  EntryType entry_type = EntryType::Tcp;
  auto operator<=>(const Socks5Entry&) const = default;
};
// "Socks5Entry { src: 10.0.0.2:40000, dst: 10.0.0.5:80, entry_type: 2 }"
std::string entry_debug(const Socks5Entry& entry);

struct EntryValue {
  // The peers the flow's packets may come from.
  std::vector<std::uint32_t> peers;
  // What the row keeps alive while it stands (the host socket reserving the flow's local port).
  std::shared_ptr<void> holds;
};

class EntryTable {
 public:
  // Replaces a row under the same key (its value is released).
  void insert(const Socks5Entry& entry, EntryValue value);
  // True when a row was there.
  bool remove(const Socks5Entry& entry);
  void clear();
  // Rows standing; follows the rows really inserted and removed.
  std::size_t size() const { return count_.load(std::memory_order_relaxed); }
  // Whether a packet for `entry` from `from_peer` belongs to a row.
  bool accepts(const Socks5Entry& entry, std::uint32_t from_peer) const;
  bool contains(const Socks5Entry& entry) const;
  // What the row keeps alive, when a packet for `entry` from `from_peer` belongs to it.
  std::shared_ptr<void> holder_for(const Socks5Entry& entry, std::uint32_t from_peer) const;
  // Whether some row's far end has this address.
  bool any_dst_ip_is(const velmora::net::IpAddr& ip) const;

 private:
  mutable std::mutex mutex_;
  // Ordered: peers choose the keys, so no hash they could aim at.
  std::map<Socks5Entry, EntryValue> rows_;
  std::atomic<std::size_t> count_{0};
};

// What a peer's IPv4 packet is, seen from the stack.
struct PacketKey {
  Socks5Entry entry;       // src = the packet's destination, dst = its source
  bool udp_fragment = false;  // a piece of a fragmented UDP datagram: ports are not known (entry carries none)
};
// None for anything but an IPv4 TCP segment of at least 20 bytes or a UDP datagram of at least 8 (fragments
// aside). A header length field below 5 counts as 20 bytes.
std::optional<PacketKey> packet_key(std::span<const std::uint8_t> ip);

}  // namespace tarnwick::gateway::socks5
