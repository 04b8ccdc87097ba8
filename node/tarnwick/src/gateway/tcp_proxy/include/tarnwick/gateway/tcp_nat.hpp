#pragma once
// The TCP proxy's destination NAT: the entries of the connections it redirects to its local listener, the two
// tables that hold them, and the in-place rewriting of the packets on both sides.
//
// Peer side: a TCP packet from a peer for a proxied destination gets the local listener as destination; a pure
// SYN records where the peer meant to go. NIC side: the listener's replies get that destination back as source.
// The functions work on the 16-byte peer-manager header and the IPv4 packet behind it, so the filters that wrap
// them (and the tests) need no peer manager.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "velmora/base/uuid.hpp"
#include "velmora/net/ip_addr.hpp"

namespace tarnwick::gateway {

struct Ipv4Endpoint {
  velmora::net::Ipv4Addr addr;
  std::uint16_t port = 0;
  auto operator<=>(const Ipv4Endpoint&) const = default;
};
std::string to_string(const Ipv4Endpoint& endpoint);

struct Ipv4EndpointHash {
  std::size_t operator()(const Ipv4Endpoint& endpoint) const noexcept;
};

enum class NatEntryState : std::uint8_t {
  Unknown = 0,
  SynReceived = 1,
  ConnectingDst = 2,
  Connected = 3,
  Closed = 4,
  ClosingSrc = 5,
  ClosingDst = 6,
};
const char* to_string(NatEntryState state);

// A kernel connection to a destination started before anyone asked for it (the stack proxy opens one when the SYN
// comes, so that its handshake runs beside the peer's): handed once to whoever takes it, closed with its holder when
// no one does. Either side may come first and from any thread; a socket set after the take is closed at once.
class PendingSocket {
 public:
  PendingSocket() = default;
  ~PendingSocket();
  PendingSocket(const PendingSocket&) = delete;
  PendingSocket& operator=(const PendingSocket&) = delete;

  // Keeps `fd` for the taker, with the error its connect failed with at once (0: none, or not yet known); false
  // (and `fd` closed) when it was taken already or holds one.
  bool set(int fd, int failed_with = 0);
  // The socket, or -1 when none was set; after it set() closes what it gets.
  int take();
  // After a take() that gave a socket: the error set() was given with it.
  int failed_with() const { return failed_with_.load(std::memory_order_relaxed); }

 private:
  static constexpr int kEmpty = -1;
  static constexpr int kTaken = -2;
  std::atomic<int> fd_{kEmpty};
  std::atomic<int> failed_with_{0};
};

// One redirected connection. `src` is the key it is stored under; `real_dst` and `mapped_dst` share the port.
struct NatDstEntry {
  velmora::UuidBytes id{};
  Ipv4Endpoint src;
  Ipv4Endpoint real_dst;    // where the listener side connects
  Ipv4Endpoint mapped_dst;  // what the peer addressed; the replies' source
  std::chrono::steady_clock::time_point start_time;
  std::chrono::system_clock::time_point start_time_local;
  std::atomic<NatEntryState> state{NatEntryState::SynReceived};
  // The peer whose SYN made the entry: another peer's packets for the same source are not this flow's.
  std::uint32_t from_peer_id = 0;
  // The stack proxy's connection to `real_dst` (or the loopback), started at the SYN.
  PendingSocket early_connect;

  static std::shared_ptr<NatDstEntry> make(Ipv4Endpoint src, Ipv4Endpoint real_dst, Ipv4Endpoint mapped_dst,
                                           std::chrono::steady_clock::time_point now);
};
using NatDstEntryPtr = std::shared_ptr<NatDstEntry>;
std::string debug_string(const NatDstEntry& entry);

// syn_entries: SYN seen, not yet accepted. conn_entries: accepted (filled and emptied by the listener side).
// Half-open entries are peer-driven, so their number is bounded: a SYN from a new source past the bound pushes out
// the oldest half-open entry (counted), so that a flood of SYNs ages out its own entries and never keeps a new
// source out. A handshake takes one round trip; an entry that waited longer has lost its accept credit anyway.
class TcpNatTables {
 public:
  static constexpr std::size_t kDefaultMaxSynEntries = 4096;
  static constexpr std::chrono::seconds kSynEntryLifetime{30};
  // How long after its (latest) SYN a connection may still be accepted.
  static constexpr std::chrono::seconds kAcceptCredit{10};

  explicit TcpNatTables(std::size_t max_syn_entries = kDefaultMaxSynEntries) : max_syn_entries_(max_syn_entries) {}

  struct SynInsert {
    bool recorded = false;      // false only with a bound of zero
    NatDstEntryPtr old_entry;   // the entry a retransmitted SYN replaced
    NatDstEntryPtr evicted;     // the oldest entry, pushed out at the bound (set Closed)
  };
  SynInsert insert_syn(NatDstEntryPtr entry);

  NatDstEntryPtr find(const Ipv4Endpoint& src) const;  // conn_entries first, then syn_entries
  NatDstEntryPtr find_syn(const Ipv4Endpoint& src) const;
  bool knows(const Ipv4Endpoint& src) const { return find(src) != nullptr; }

  // The listener side: an accepted connection moves from syn_entries to conn_entries; removal when it ends.
  // Each only for the very entry given: a newer SYN or connection from the same source may own the key by now.
  bool take_syn(const NatDstEntry& entry);
  void insert_conn(NatDstEntryPtr entry);
  void remove_conn(const NatDstEntry& entry);
  // A new SYN from a source whose accepted connection has closed: that connection is over for its peer, and its
  // lingering entry would give the new connection's replies the old destination. True when one was removed.
  bool retire_closed_conn(const Ipv4Endpoint& src);

  // Expires half-open entries older than the lifetime (exactly the lifetime stays; a start in the future stays):
  // each is set Closed, handed to `expired` and removed. Returns how many expired.
  std::size_t sweep_syn(std::chrono::steady_clock::time_point now,
                        const std::function<void(const NatDstEntry&)>& expired = {});

  // Every entry: the half-open ones, then the accepted ones (each table in its own order).
  std::vector<NatDstEntryPtr> list() const;

  std::size_t syn_count() const;
  std::size_t conn_count() const;
  std::uint64_t syn_evicted() const { return syn_evicted_.load(std::memory_order_relaxed); }

 private:
  using Table = std::unordered_map<Ipv4Endpoint, NatDstEntryPtr, Ipv4EndpointHash>;
  // Half-open entries in the order of their SYNs; a record whose key now holds another entry (or none) is stale and
  // skipped. Compacted once stale records outnumber the live ones.
  struct SynRecord {
    Ipv4Endpoint src;
    const NatDstEntry* entry;
  };
  NatDstEntryPtr evict_oldest_syn_locked();
  void compact_syn_order_locked();
  std::size_t max_syn_entries_;
  mutable std::mutex mutex_;
  Table syn_entries_;
  Table conn_entries_;
  std::deque<SynRecord> syn_order_;
  std::atomic<std::uint64_t> syn_evicted_{0};
};

// What the filters need to know of the node and the proxy's mode.
struct TcpNatSettings {
  bool stack_mode = true;
  std::uint16_t local_port = 8899;
  // The node's virtual IPv4 with its prefix length: the local address in kernel mode (none there: the filters touch
  // nothing), and in either mode the own address that a node without a TUN proxies.
  std::optional<velmora::net::Ipv4Addr> virtual_ipv4;
  std::uint8_t virtual_prefix = 24;
  bool enable_exit_node = false;
  bool no_tun = false;
};

inline constexpr velmora::net::Ipv4Addr kStackLocalAddress{{192, 88, 99, 254}};
inline constexpr std::uint8_t kStackLocalPrefix = 24;

// The peer-manager header's marks and the packet types the proxy takes.
inline constexpr std::uint8_t kExitNodeMark = 4;
inline constexpr std::uint8_t kNoProxyMark = 8;
inline constexpr std::size_t kPeerHeaderSize = 16;

struct PeerSideResult {
  enum class Verdict { Pass, Rewritten } verdict = Verdict::Pass;
  // A pure SYN recorded a new entry (stack mode adds a listener for its source before delivering).
  NatDstEntryPtr new_syn;
  NatDstEntryPtr old_entry;
};

// `contains` answers the proxied-network lookup (the real address behind a proxied destination). `header` is the
// 16-byte peer-manager header, `ip` the IPv4 packet; both are rewritten in place when the verdict is Rewritten.
// A passed packet is unchanged except its packet type, which becomes plain data once the destination is proxied.
// A source's flow belongs to the peer whose SYN opened it: another peer's packets for that source pass (a SYN too,
// which leaves the entry as it is).
using ProxiedLookup = std::function<std::optional<velmora::net::Ipv4Addr>(velmora::net::Ipv4Addr)>;
PeerSideResult rewrite_from_peer(std::span<std::uint8_t, kPeerHeaderSize> header, std::span<std::uint8_t> ip,
                                 const TcpNatSettings& settings, bool cidr_set_empty, const ProxiedLookup& contains,
                                 TcpNatTables& tables, std::chrono::steady_clock::time_point now);

// True when the packet is a reply of the local listener to a known source and was rewritten. `own_peer_id` is
// used for the node's own traffic looping back in kernel mode (0 when the peer manager is gone).
bool rewrite_from_nic(std::span<std::uint8_t, kPeerHeaderSize> header, std::span<std::uint8_t> ip,
                      const TcpNatSettings& settings, const TcpNatTables& tables, std::uint32_t own_peer_id);

// One's-complement checksums, recomputed in full: the IPv4 header's, and the TCP segment's over its pseudo-header.
// `ip` must hold a well-formed IPv4 header and the TCP segment within its total length.
void recompute_ipv4_tcp_checksums(std::span<std::uint8_t> ip);

}  // namespace tarnwick::gateway
