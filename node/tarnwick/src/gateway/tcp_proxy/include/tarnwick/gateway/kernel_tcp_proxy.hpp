#pragma once
// The TCP proxy over the kernel's own TCP: peers' TCP connections to proxied destinations are readdressed to the
// node's virtual IPv4 and the port of a kernel listener, and reach it through the node's device (the owner writes
// what `deliver` is given into it). Each accepted connection is carried on by a kernel TCP connection to its real
// destination, bytes copied both ways. The kernel's replies leave through the device; the owner offers each to
// offer_to_peer() (the NIC-side rewrite) before sending it to a peer.
//
// Sockets are made in the network namespace of the thread that calls start() and of the executor's thread. Runs on
// one single-threaded executor (or a strand).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "tarnwick/gateway/stack_tcp_proxy.hpp"
#include "tarnwick/gateway/tcp_nat.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/task.hpp"

namespace tarnwick::gateway {

struct KernelTcpProxyConfig {
  // stack_mode is forced off; local_port becomes the listener's port.
  TcpNatSettings nat;
  std::size_t max_syn_entries = TcpNatTables::kDefaultMaxSynEntries;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds linger{10'000};
  std::function<bool(velmora::net::Ipv4Addr)> is_local_virtual_ip;
  std::function<bool(const Ipv4Endpoint&)> should_deny;
  std::function<void(TcpNatSettings&)> current_settings;
  std::function<void(const Ipv4Endpoint& connect_to, const Ipv4Endpoint& mapped_dst)> on_connect_attempt;
  // Hands a readdressed packet (bare IPv4) to the node's device; false when it could not take it (dropped).
  std::function<bool(std::span<const std::uint8_t>)> deliver;
};

// The lookup address of an accepted connection: a source equal to the network address of the node's prefix is the
// node's own traffic, which the peer-side rewrite gave that address; it stands for the node's own address.
Ipv4Endpoint kernel_lookup_address(const Ipv4Endpoint& source, std::optional<velmora::net::Ipv4Addr> virtual_ipv4,
                                   std::uint8_t prefix);

class KernelTcpProxy {
 public:
  // Binds the listener on 0.0.0.0, a port of the kernel's choice, and starts accepting.
  static boost::asio::awaitable<StackResult<std::shared_ptr<KernelTcpProxy>>> start(
      boost::asio::any_io_executor executor, KernelTcpProxyConfig config, std::function<bool()> cidr_set_empty,
      ProxiedLookup contains, velmora::async::Clock& clock = velmora::async::real_clock());
  ~KernelTcpProxy();

  // Peer side: true when the packet was taken (readdressed and handed to `deliver`).
  bool offer_from_peer(std::span<std::uint8_t, kPeerHeaderSize> header, std::span<std::uint8_t> ip);
  // NIC side: true when the packet is the listener's reply to a known source and was rewritten.
  bool offer_to_peer(std::span<std::uint8_t, kPeerHeaderSize> header, std::span<std::uint8_t> ip,
                     std::uint32_t own_peer_id) const;

  std::size_t sweep(std::chrono::steady_clock::time_point now);
  std::uint16_t local_port() const { return config_.nat.local_port; }
  const TcpNatTables& tables() const { return tables_; }
  std::string id() const;
  const StackTcpProxyCounters& counters() const { return counters_; }

 private:
  KernelTcpProxy(boost::asio::any_io_executor executor, KernelTcpProxyConfig config,
                 std::function<bool()> cidr_set_empty, ProxiedLookup contains, velmora::async::Clock& clock);
  static boost::asio::awaitable<void> sweep_loop(std::weak_ptr<KernelTcpProxy> self);
  static boost::asio::awaitable<void> accept_loop(std::weak_ptr<KernelTcpProxy> self,
                                                  boost::asio::ip::tcp::acceptor listener);
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket source, NatDstEntryPtr entry);
  boost::asio::awaitable<void> refuse(boost::asio::ip::tcp::socket source, NatDstEntryPtr entry);
  boost::asio::awaitable<void> linger_then_remove(NatDstEntryPtr entry);
  TcpNatSettings settings_now() const;

  boost::asio::any_io_executor executor_;
  velmora::async::Clock& clock_;
  KernelTcpProxyConfig config_;
  std::function<bool()> cidr_set_empty_;
  ProxiedLookup contains_;
  TcpNatTables tables_;
  StackTcpProxyCounters counters_;
  velmora::async::TaskHandle<void> accept_task_;
  velmora::async::TaskHandle<void> sweep_task_;
  velmora::async::ReapedTaskSet connections_;
};

}  // namespace tarnwick::gateway
