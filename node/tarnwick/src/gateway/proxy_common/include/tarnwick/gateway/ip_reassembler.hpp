#pragma once
// IPv4 fragments from peers put back together into the datagram they carry (the transport message, without the IP
// header), and the reverse for answers: a transport message cut into IPv4 packets of a bounded size.
//
// Fragments are the peers' doing, so what waits is bounded: datagrams per source address, fragments per datagram
// and bytes in all; a fragment past a bound is dropped (counted), and a datagram that cannot complete within the
// time-out is freed by remove_expired(). At the bytes bound the datagram that waited longest since its last fragment
// makes room: stale fragments from many sources cannot keep new datagrams out for the whole time-out.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <vector>

#include "velmora/async/clock.hpp"
#include "velmora/net/ip_addr.hpp"

namespace tarnwick::gateway {

struct ReassemblyLimits {
  std::chrono::milliseconds timeout{10'000};  // a datagram without a new fragment for longer is dropped
  std::size_t datagrams_per_source = 64;
  std::size_t fragments_per_datagram = 64;
  std::size_t bytes = 8u << 20;  // payload bytes held over all pending datagrams
};

struct ReassemblyCounters {
  std::uint64_t malformed = 0;     // total length against the bytes present, offset past 65,535
  std::uint64_t overlapping = 0;   // a fragment that overlaps one already held (a repeat too)
  std::uint64_t over_limit = 0;    // refused by a bound
  std::uint64_t evicted = 0;       // pending datagrams dropped, oldest first, to make room under the bytes bound
  std::uint64_t inconsistent = 0;  // a datagram whose pieces end past its total length: dropped whole
  std::uint64_t expired = 0;
  std::uint64_t completed = 0;
};

class IpReassembler {
 public:
  explicit IpReassembler(ReassemblyLimits limits = {}, velmora::async::Clock& clock = velmora::async::real_clock());

  // One IPv4 fragment (the packet from its header on, at least 20 bytes; the caller has seen more-fragments or an
  // offset) from `source` to `destination`. The whole datagram's payload when this fragment completes it.
  std::optional<std::vector<std::uint8_t>> add_fragment(velmora::net::Ipv4Addr source,
                                                        velmora::net::Ipv4Addr destination,
                                                        std::span<const std::uint8_t> packet);
  // Drops every datagram whose last fragment is older than the time-out (exactly the time-out stays).
  std::size_t remove_expired();

  std::size_t pending() const;
  std::size_t pending_bytes() const;
  ReassemblyCounters counters() const;

 private:
  using Key = std::tuple<std::uint32_t, std::uint32_t, std::uint16_t>;  // source, destination, identification
  struct Piece {
    std::uint32_t offset = 0;
    std::vector<std::uint8_t> data;
  };
  struct Datagram {
    std::vector<Piece> pieces;
    std::optional<std::uint32_t> total_length;
    std::uint32_t held = 0;  // bytes of the pieces
    velmora::async::MonoTime last_update{};
  };
  void erase(std::map<Key, Datagram>::iterator it);
  void touch(std::map<Key, Datagram>::iterator it, velmora::async::MonoTime now);
  // Drops the datagrams longest without a fragment (never `keep`) until `length` more bytes fit; false when they
  // cannot.
  bool make_room(std::size_t length, const Key& keep);

  ReassemblyLimits limits_;
  velmora::async::Clock& clock_;
  mutable std::mutex mutex_;
  // Ordered maps: the keys are chosen by peers, and a tree has no hash to aim at.
  std::map<Key, Datagram> datagrams_;
  std::map<std::uint32_t, std::size_t> per_source_;
  std::set<std::pair<velmora::async::MonoTime, Key>> by_age_;  // every datagram by its last fragment's time
  std::size_t bytes_ = 0;
  ReassemblyCounters counters_;
};

// Cuts `payload_length` bytes, which `buffer` holds after 20 free bytes, into IPv4 packets of at most `piece_size`
// payload bytes (a multiple of 8) and hands each to `sink` in order. Every packet's header is written in place in
// front of its piece (over the previous piece's last 20 bytes, already handed on). One piece carries
// don't-fragment; several carry more-fragments (but the last) and their offsets; all share `identification`.
void compose_ipv4_packets(std::span<std::uint8_t> buffer, std::size_t payload_length, std::size_t piece_size,
                          velmora::net::Ipv4Addr source, velmora::net::Ipv4Addr destination, std::uint8_t protocol,
                          std::uint16_t identification,
                          const std::function<void(std::span<const std::uint8_t>)>& sink);

// The one's-complement sum of RFC 1071 over `bytes` (an odd last byte padded with zero), folded, not inverted.
std::uint16_t ones_complement_sum(std::span<const std::uint8_t> bytes, std::uint32_t start = 0);

}  // namespace tarnwick::gateway
