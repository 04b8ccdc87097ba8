#pragma once
// The TCP proxy over the node's user-space stack: peers' TCP connections to proxied destinations end in a stack
// at 192.88.99.254 (the NAT readdresses them there), and each accepted connection is carried on by a kernel TCP
// connection to its real destination, bytes copied both ways.
//
// The owner feeds the peers' packets to offer_from_peer() and sends what take_packets() gives to the peers after
// offer_to_peer() (the NIC-side rewrite). Runs on one single-threaded executor (or a strand).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tarnwick/gateway/stack_net.hpp"
#include "tarnwick/gateway/tcp_nat.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/task.hpp"

namespace tarnwick::gateway {

struct StackTcpProxyConfig {
  TcpNatSettings nat;                    // stack_mode is forced on
  StackTcpBuffers buffers;               // of the stack's side of each connection
  std::size_t max_syn_entries = TcpNatTables::kDefaultMaxSynEntries;
  std::chrono::milliseconds connect_timeout{10'000};
  // A closed entry stays listed this long, so that the last packets of its connection (a reset included) are
  // still rewritten; after a refused or failed destination too.
  std::chrono::milliseconds linger{10'000};
  // The node's own virtual addresses: a destination among them is reached on 127.0.0.1.
  std::function<bool(velmora::net::Ipv4Addr)> is_local_virtual_ip;
  // Destinations refused (the node's own listeners); none refused when empty.
  std::function<bool(const Ipv4Endpoint&)> should_deny;
  // Brings the settings' live parts (the flags, the node's virtual address) up to date for each packet; the
  // settings above stay as given when empty.
  std::function<void(TcpNatSettings&)> current_settings;
  // Told of every connect attempt: the address connected to (after the loopback substitution) and what the peer
  // addressed.
  std::function<void(const Ipv4Endpoint& connect_to, const Ipv4Endpoint& mapped_dst)> on_connect_attempt;
};

struct StackTcpProxyCounters {
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> unknown_source{0};  // accepted with no half-open entry: closed at once
  std::atomic<std::uint64_t> credit_expired{0};  // accepted past the accept credit of its latest SYN: closed
  std::atomic<std::uint64_t> denied{0};
  std::atomic<std::uint64_t> connect_attempts{0};
  std::atomic<std::uint64_t> connect_failed{0};
  std::atomic<std::uint64_t> relays_done{0};
};

class StackTcpProxy : public std::enable_shared_from_this<StackTcpProxy> {
 public:
  // Builds the stack and starts listening and accepting. `cidr_set_empty` and `contains` answer for the proxied
  // networks (the CidrSet). Its sweeps, pauses, time limits and half-open ages are on `clock`, which outlives the
  // proxy.
  static boost::asio::awaitable<StackResult<std::shared_ptr<StackTcpProxy>>> start(
      boost::asio::any_io_executor executor, StackTcpProxyConfig config, std::function<bool()> cidr_set_empty,
      ProxiedLookup contains, velmora::async::Clock& clock = velmora::async::real_clock());
  ~StackTcpProxy();

  // Peer side: true when the packet was taken (readdressed and queued into the stack; a full queue drops it).
  // `more_follows` as for StackNet::push_packet: the packet waits for the caller's run_held_stack_input().
  bool offer_from_peer(std::span<std::uint8_t, kPeerHeaderSize> header, std::span<std::uint8_t> ip,
                       bool more_follows = false);
  // NIC side, for the stack's own packets and any other outgoing packet: true when rewritten.
  bool offer_to_peer(std::span<std::uint8_t, kPeerHeaderSize> header, std::span<std::uint8_t> ip,
                     std::uint32_t own_peer_id) const;
  // The one source address of the packets offer_to_peer may rewrite (the stack's, whatever the settings say):
  // it leaves a packet from any other source untouched.
  static constexpr velmora::net::Ipv4Addr nic_side_source() { return kStackLocalAddress; }
  // What the stack emits, bare IPv4 packets.
  velmora::async::Receiver<std::vector<std::uint8_t>> take_packets();
  // Hands a packet from take_packets() back to the stack to fill again once its bytes are used.
  void recycle(std::vector<std::uint8_t> packet);
  // The same for many at once, taken out of `packets`.
  void recycle(std::vector<std::vector<std::uint8_t>>& packets);

  // Expires half-open entries; also done every 10 s by the proxy itself.
  std::size_t sweep(std::chrono::steady_clock::time_point now);

  const TcpNatTables& tables() const { return tables_; }
  // "0x" and the proxy's address in lowercase hexadecimal: tells two proxies apart in the peer manager's list.
  std::string id() const;
  const StackTcpProxyCounters& counters() const { return counters_; }
  const StackNet& stack() const { return *stack_; }

 private:
  StackTcpProxy(boost::asio::any_io_executor executor, StackTcpProxyConfig config, std::shared_ptr<StackNet> stack,
                std::function<bool()> cidr_set_empty, ProxiedLookup contains, velmora::async::Clock& clock);
  static boost::asio::awaitable<void> sweep_loop(std::weak_ptr<StackTcpProxy> self);
  static boost::asio::awaitable<void> accept_loop(std::weak_ptr<StackTcpProxy> self, StackTcpListener listener);
  boost::asio::awaitable<void> serve(StackTcpStream source, NatDstEntryPtr entry);
  // Where a connection to `entry` goes: its real destination, or the loopback for the node's own addresses.
  Ipv4Endpoint connect_target(const NatDstEntry& entry) const;
  // At a new SYN: the kernel connection to the destination, started now and left in the entry for serve().
  void start_early_connect(NatDstEntryPtr entry);
  // Waits for a connection started by start_early_connect(); its outcome.
  boost::asio::awaitable<boost::system::error_code> finish_early_connect(boost::asio::ip::tcp::socket& destination);
  boost::asio::awaitable<void> refuse(StackTcpStream source, NatDstEntryPtr entry);
  boost::asio::awaitable<void> linger_then_remove(NatDstEntryPtr entry);
  void remove_entry(const NatDstEntryPtr& entry);
  TcpNatSettings settings_now() const;

  boost::asio::any_io_executor executor_;
  velmora::async::Clock& clock_;
  StackTcpProxyConfig config_;
  std::shared_ptr<StackNet> stack_;
  std::function<bool()> cidr_set_empty_;
  ProxiedLookup contains_;
  TcpNatTables tables_;
  StackTcpProxyCounters counters_;
  velmora::async::TaskHandle<void> accept_task_;
  velmora::async::TaskHandle<void> sweep_task_;
  velmora::async::ReapedTaskSet connections_;
};

}  // namespace tarnwick::gateway
