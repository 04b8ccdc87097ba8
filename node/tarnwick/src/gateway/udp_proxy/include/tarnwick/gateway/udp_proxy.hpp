#pragma once
// The UDP proxy: peers' datagrams to proxied destinations leave from a UDP socket of this node, one socket per
// sending socket behind the peer (a NAT keyed by its address and port), and whatever arrives on that socket goes
// back to that sender as IPv4/UDP packets, with the destination the peer named as their source.
//
// The owner offers each packet from a peer to offer_from_peer() (header and IPv4 packet) and sends what
// take_replies() gives to the peers. Runs on one single-threaded executor (or a strand).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "tarnwick/gateway/ip_reassembler.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/task.hpp"
#include "velmora/net/ip_addr.hpp"

namespace tarnwick::gateway {

inline constexpr std::size_t kUdpPeerHeaderSize = 16;

struct UdpEndpoint {
  velmora::net::Ipv4Addr addr;
  std::uint16_t port = 0;
  // The order of the bytes as written (the address's octets, then the port) in one integer comparison: the table of
  // flows is looked up for every datagram, and the member-wise default called memcmp for each step of the search.
  std::strong_ordering operator<=>(const UdpEndpoint& other) const { return packed() <=> other.packed(); }
  bool operator==(const UdpEndpoint& other) const { return packed() == other.packed(); }
  std::uint64_t packed() const {
    const auto& o = addr.octets;
    return (std::uint64_t{o[0]} << 40) | (std::uint64_t{o[1]} << 32) | (std::uint64_t{o[2]} << 24) |
           (std::uint64_t{o[3]} << 16) | port;
  }
};

// What the filter needs to know of the node, read for each packet.
struct UdpProxySettings {
  bool enable_exit_node = false;
  bool no_tun = false;
  std::optional<velmora::net::Ipv4Addr> virtual_ipv4;
};

struct UdpProxyConfig {
  std::function<void(UdpProxySettings&)> current_settings;
  // The node's own virtual addresses: a destination among them is reached on 127.0.0.1.
  std::function<bool(velmora::net::Ipv4Addr)> is_local_virtual_ip;
  // Destinations refused (the node's own UDP listeners); none when empty.
  std::function<bool(const UdpEndpoint&)> should_deny;
  // Each entry holds a socket, and entries are the peers' doing. At the bound a new source takes the place of the
  // entry idle the longest, once that one has been idle this long (a flood of one-datagram sources would otherwise
  // keep every new source out until the idle limit); entries in use are never pushed out.
  std::size_t max_entries = 1024;
  std::chrono::milliseconds evictable_after{1000};
  std::chrono::seconds idle_limit{180};
  std::chrono::seconds cleaner_period{15};
  std::chrono::seconds receive_limit{120};
  // How long a flow keeps the refusal answer for the destination it sent to last. Asking costs the node a socket
  // of its own (is the destination one of the host's addresses?), which once a datagram was a quarter of the
  // proxy's system calls; a listener started meanwhile is refused from the next check on.
  std::chrono::milliseconds deny_recheck{1000};
  ReassemblyLimits reassembly;
  std::size_t reply_queue = 1024;
  std::size_t reply_piece = 1280;  // UDP bytes per IPv4 packet of an answer
};

// One answer packet for a peer: an IPv4 packet and the ids of the peer-manager header.
struct UdpReply {
  std::uint32_t from_peer_id = 0;  // this node, as the peer addressed it
  std::uint32_t to_peer_id = 0;
  std::vector<std::uint8_t> ip;
};

struct UdpProxyCounters {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> send_failed{0};
  std::atomic<std::uint64_t> denied{0};
  std::atomic<std::uint64_t> entries_refused{0};  // the entry bound was reached, no entry idle enough to give way
  std::atomic<std::uint64_t> entries_evicted{0};  // idle entries that gave way to a new source at the bound
  std::atomic<std::uint64_t> other_peer{0};       // a flow's packet from a peer other than the one that opened it
  std::atomic<std::uint64_t> replies{0};
  std::atomic<std::uint64_t> replies_dropped{0};  // the reply queue was full
};

using UdpProxiedLookup = std::function<std::optional<velmora::net::Ipv4Addr>(velmora::net::Ipv4Addr)>;

class UdpProxy : public std::enable_shared_from_this<UdpProxy> {
 public:
  // Starts the entry cleaner and the reassembler's expiry. `cidr_set_empty` and `contains` answer for the proxied
  // networks. Waits and ages are on `clock`, which outlives the proxy.
  static std::shared_ptr<UdpProxy> start(boost::asio::any_io_executor executor, UdpProxyConfig config,
                                         std::function<bool()> cidr_set_empty, UdpProxiedLookup contains,
                                         velmora::async::Clock& clock = velmora::async::real_clock());
  ~UdpProxy();

  // True when the packet was taken (sent on, or dropped as refused); false hands it on unchanged.
  // With `more_follows` (another packet of the same receive burst is right behind this one) the datagram is held
  // on this thread and sent with the rest of the burst by send_held_udp_datagrams(), which the caller then runs
  // once the burst ends; a call without it sends whatever this thread holds, its own datagram last.
  bool offer_from_peer(std::span<const std::uint8_t, kUdpPeerHeaderSize> header, std::span<const std::uint8_t> ip,
                       bool more_follows = false);
  // The answers, taken once.
  velmora::async::Receiver<UdpReply> take_replies();

  // Removes the entries idle for the idle limit or longer; also done by the proxy's own task.
  std::size_t sweep();
  std::size_t entry_count() const;
  const UdpProxyCounters& counters() const { return counters_; }
  const IpReassembler& reassembler() const { return reassembler_; }

  struct Entry;

 private:
  friend void send_held_udp_datagrams();
  void count_send(const boost::system::error_code& error, const UdpEndpoint& key);
  static void send_held_one_by_one(int fd, std::size_t at, std::size_t end);
  UdpProxy(boost::asio::any_io_executor executor, UdpProxyConfig config, std::function<bool()> cidr_set_empty,
           UdpProxiedLookup contains, velmora::async::Clock& clock);
  static boost::asio::awaitable<void> cleaner(std::weak_ptr<UdpProxy> self);
  static boost::asio::awaitable<void> forward(std::weak_ptr<UdpProxy> self, std::shared_ptr<Entry> entry,
                                              velmora::net::Ipv4Addr virtual_ipv4, velmora::net::Ipv4Addr real_dst,
                                              velmora::net::Ipv4Addr mapped_dst);
  void remove(const std::shared_ptr<Entry>& entry);
  // The entry idle the longest, out of the table, when it has been idle long enough to give way (lock held).
  std::shared_ptr<Entry> take_idlest_locked();

  boost::asio::any_io_executor executor_;
  velmora::async::Clock& clock_;
  UdpProxyConfig config_;
  std::function<bool()> cidr_set_empty_;
  UdpProxiedLookup contains_;
  IpReassembler reassembler_;
  UdpProxyCounters counters_;
  mutable std::mutex mutex_;
  // An ordered map: the keys are chosen by peers.
  std::map<UdpEndpoint, std::shared_ptr<Entry>> entries_;
  // The receiver first: the sender's initialiser fills it.
  std::optional<velmora::async::Receiver<UdpReply>> reply_receiver_;
  velmora::async::Sender<UdpReply> reply_sender_;
  velmora::async::TaskHandle<void> cleaner_;
  velmora::async::ReapedTaskSet flows_;
};

// Sends the datagrams that offer_from_peer() held on this thread (one system call for each run of datagrams from
// one flow's socket), in the order they came.
void send_held_udp_datagrams();

// The UDP checksum of RFC 768 over the pseudo-header and `datagram` (header with a zero checksum field, payload);
// 0 becomes 0xffff.
std::uint16_t udp_checksum(velmora::net::Ipv4Addr source, velmora::net::Ipv4Addr destination,
                           std::span<const std::uint8_t> datagram);

}  // namespace tarnwick::gateway
