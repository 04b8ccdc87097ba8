#pragma once
// The ICMP proxy: peers' echo requests to proxied destinations are sent from a raw ICMP socket of this node, and
// the destination's echo reply goes back to the peer that asked, from the address it pinged. A node without a
// virtual device answers pings to its own address itself. Only echo requests are taken.
//
// The owner offers each packet from a peer to offer_from_peer() and sends what take_replies() gives to the peers.
// Runs on one single-threaded executor (or a strand).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/icmp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "tarnwick/gateway/ip_reassembler.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/task.hpp"
#include "velmora/net/ip_addr.hpp"

namespace tarnwick::gateway {

inline constexpr std::size_t kIcmpPeerHeaderSize = 16;

struct IcmpProxySettings {
  bool enable_exit_node = false;
  bool no_tun = false;
  std::optional<velmora::net::Ipv4Addr> virtual_ipv4;
};

struct IcmpProxyConfig {
  std::function<void(IcmpProxySettings&)> current_settings;
  // Requests waiting for their reply are the peers' doing: at most this many (the oldest stays, a new key is
  // refused and counted).
  std::size_t max_entries = 4096;
  std::chrono::seconds entry_life{20};
  ReassemblyLimits reassembly;
  std::size_t reply_queue = 1024;
  std::size_t reply_piece = 1200;  // ICMP bytes per IPv4 packet of an answer
};

// One answer packet for a peer.
struct IcmpReply {
  std::uint32_t from_peer_id = 0;
  std::uint32_t to_peer_id = 0;
  bool no_proxy_mark = true;  // a forwarded reply carries it; a local one does not
  std::vector<std::uint8_t> ip;
};

struct IcmpProxyCounters {
  std::atomic<std::uint64_t> forwarded{0};
  std::atomic<std::uint64_t> send_failed{0};
  std::atomic<std::uint64_t> local_replies{0};
  std::atomic<std::uint64_t> replies{0};
  std::atomic<std::uint64_t> replaced{0};
  std::atomic<std::uint64_t> entries_refused{0};
  std::atomic<std::uint64_t> replies_dropped{0};
};

using IcmpProxiedLookup = std::function<std::optional<velmora::net::Ipv4Addr>(velmora::net::Ipv4Addr)>;

class IcmpProxy : public std::enable_shared_from_this<IcmpProxy> {
 public:
  // Opens the raw ICMP socket when `open_socket` (socket_error() tells why it is missing) and starts its receive
  // task, the entry cleaner and the reassembler's expiry. Waits are on `clock`, which outlives the proxy.
  static std::shared_ptr<IcmpProxy> start(boost::asio::any_io_executor executor, IcmpProxyConfig config,
                                          std::function<bool()> cidr_set_empty, IcmpProxiedLookup contains,
                                          velmora::async::Clock& clock = velmora::async::real_clock(),
                                          bool open_socket = true);
  ~IcmpProxy();

  bool offer_from_peer(std::span<const std::uint8_t, kIcmpPeerHeaderSize> header, std::span<const std::uint8_t> ip);
  velmora::async::Receiver<IcmpReply> take_replies();

  bool has_socket() const { return socket_.has_value(); }
  const std::string& socket_error() const { return socket_error_; }
  std::size_t entry_count() const;
  // Removes requests older than their life; also done every second by the proxy.
  std::size_t sweep();
  const IcmpProxyCounters& counters() const { return counters_; }

 private:
  struct Entry {
    std::uint32_t src_peer_id = 0;
    std::uint32_t my_peer_id = 0;
    velmora::net::Ipv4Addr src_ip;
    velmora::async::MonoTime start_time{};
    velmora::net::Ipv4Addr mapped_dst;
  };
  using Key = std::tuple<std::uint32_t, std::uint16_t, std::uint16_t>;  // real destination, identifier, sequence

  IcmpProxy(boost::asio::any_io_executor executor, IcmpProxyConfig config, std::function<bool()> cidr_set_empty,
            IcmpProxiedLookup contains, velmora::async::Clock& clock);
  static boost::asio::awaitable<void> receive_loop(std::weak_ptr<IcmpProxy> self);
  static boost::asio::awaitable<void> cleaner(std::weak_ptr<IcmpProxy> self);
  void queue(IcmpReply reply);
  // The echo replies the raw socket holds now, without waiting, up to the one answering `awaited`.
  void take_waiting_replies(const Key& awaited);
  std::optional<Key> answer_reply(std::vector<std::uint8_t>& buffer, std::size_t n, velmora::net::Ipv4Addr sender);
  void answer_locally(std::span<const std::uint8_t> message, velmora::net::Ipv4Addr own, velmora::net::Ipv4Addr to,
                      std::uint32_t from_peer, std::uint32_t to_peer);

  boost::asio::any_io_executor executor_;
  velmora::async::Clock& clock_;
  IcmpProxyConfig config_;
  std::function<bool()> cidr_set_empty_;
  IcmpProxiedLookup contains_;
  IpReassembler reassembler_;
  IcmpProxyCounters counters_;
  std::optional<boost::asio::ip::icmp::socket> socket_;
  std::string socket_error_;
  mutable std::mutex mutex_;
  std::map<Key, Entry> entries_;  // ordered: the keys are chosen by peers
  std::optional<velmora::async::Receiver<IcmpReply>> reply_receiver_;  // before the sender, which fills it
  velmora::async::Sender<IcmpReply> reply_sender_;
  velmora::async::TaskHandle<void> receive_task_;
  velmora::async::TaskHandle<void> cleaner_;
};

}  // namespace tarnwick::gateway
