#pragma once
// The UDP tunnel listener (scheme udp, udp://host:port[/device]): one socket serving any number of tunnel
// connections, each known by its remote address. Its receive loop dispatches every datagram by type: a SYN makes a
// connection (SACK, map entry, tunnel into the accept queue); a STUN request or indication carrying the node's
// transaction marker is answered with the address it came from (a response never is); a local hole-punch request
// (types 6 and 7, loopback only) sends one punch datagram from this socket; data goes to the connection of its
// source address.
//
// Bounds (every refusal is counted by reason, see udp_drops.hpp, and logged rate-limited; no input ends a loop):
//   - a SYN while 100 tunnels wait for accept is dropped before its SACK;
//   - a SACK that finds the send buffer full waits for room in a task of its own, at most 100 at once;
//   - a SYN repeating the live connection's conn_id and nonce gets the same SACK and changes nothing;
//   - a connection whose receive ring is full loses the datagram (the loop never waits for one slow reader);
//   - at most 64 STUN answers are in flight; local hole-punch requests are served at most 100 per second.
// A socket error that is not transient ends the receive loop; `accept` then fails, so the owner remakes the
// listener.
//
// Threads: `listen` and `accept` are called by one task; its executor runs the listener's tasks, except the receive
// loop when a receive executor was set (the loop then dispatches there, and the connections' send tasks, the SACK
// and STUN answers stay on the caller's). The counters and the counter handle may be read from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "tarnwick/tunnel/tunnel.hpp"
#include "tarnwick/tunnel/udp_connection.hpp"
#include "tarnwick/tunnel/udp_drops.hpp"
#include "tarnwick/tunnel/udp_socket_io.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/notifier.hpp"
#include "velmora/async/sharded_map.hpp"
#include "velmora/async/task.hpp"
#include "velmora/base/flat_hash_map.hpp"

namespace tarnwick::tunnel {

inline constexpr std::size_t kUdpAcceptQueue = 100;
inline constexpr std::size_t kUdpStunAnswersInFlight = 64;
inline constexpr double kUdpHolePunchRequestsPerSecond = 100;

// Map keys: an IPv4 address matches on address and port, an IPv6 one also on flow information and scope id.
struct UdpEndpointHash {
  std::size_t operator()(const UdpEndpoint& ep) const;
};
struct UdpEndpointEq {
  bool operator()(const UdpEndpoint& a, const UdpEndpoint& b) const;
};
// Open addressing: with ten thousand connections every datagram finds its connection cold in the cache, and a flat
// table reads one or two slots where a node-based one reads a bucket and two nodes.
using UdpConnMap = velmora::async::ShardedMap<UdpEndpoint, UdpConnection, UdpEndpointHash, UdpEndpointEq,
                                              velmora::FlatHashMap<UdpEndpoint, UdpConnection,
                                                                          UdpEndpointHash, UdpEndpointEq>>;

struct UdpListenerState;

// The listener's connection count; holds the map weakly, so it gives none once the listener and its tasks are gone.
class UdpTunnelConnCounter final : public TunnelConnCounter {
 public:
  explicit UdpTunnelConnCounter(std::weak_ptr<UdpConnMap> map) : map_(std::move(map)) {}
  // `UdpTunnelConnCounter { sock_map_len: Some(2) }`
  std::string debug_string() const override;
  std::optional<std::uint32_t> get() const override;

 private:
  std::weak_ptr<UdpConnMap> map_;
};

class UdpTunnelListener final : public TunnelListener {
 public:
  explicit UdpTunnelListener(Url url, velmora::async::Clock& clock = velmora::async::real_clock());
  ~UdpTunnelListener() override;
  UdpTunnelListener(const UdpTunnelListener&) = delete;
  UdpTunnelListener& operator=(const UdpTunnelListener&) = delete;

  // For a creator that bound the socket itself (hole punching): `listen` then binds nothing and uses it.
  void set_socket(UdpSocketPtr socket) { socket_ = std::move(socket); }
  // Ignored with a socket set (its loop runs where that socket's poller is).
  void set_receive_executor(const asio::any_io_executor& ex) override { receive_executor_ = ex; }

  // Resolves the URL (unless a socket was set), binds it (device from the URL's path, IPv6-only), takes the bound
  // port into the URL and starts the receive and close-event tasks on the caller's executor. Once per listener: a
  // second call fails with InternalError. A path that does not percent-decode to UTF-8 fails with InvalidAddr.
  asio::awaitable<VoidResult> listen() override;
  // The next accepted tunnel. Fails with the socket's IOError once the receive loop ended on a broken socket.
  asio::awaitable<TunnelResult<TunnelPtr>> accept() override;
  Url local_url() const override { return url_; }
  TunnelConnCounterPtr get_conn_counter() const override;

  // Every drop of this listener and of its connections so far.
  UdpDropCounts drop_counts() const;
  // The drops of the connection of `addr`, while it exists.
  std::optional<UdpDropCounts> connection_drop_counts(const UdpEndpoint& addr) const;
  // The bound socket (after a successful listen, or as set).
  const UdpSocketPtr& socket() const { return socket_; }

 private:
  Url url_;
  std::shared_ptr<UdpListenerState> state_;
  std::optional<velmora::async::Receiver<TunnelPtr>> accept_receiver_;  // always set
  std::unique_ptr<velmora::async::ReapedTaskSet> tasks_;
  velmora::async::TaskHandle<void> receive_task_;  // the receive loop, when it runs on receive_executor_
  std::optional<asio::any_io_executor> receive_executor_;
  UdpSocketPtr socket_;
  std::optional<UdpCloseReceiver> close_receiver_;
};

// Answers one STUN message that reached `socket` from `from` (see udp_listener.cpp for the rules). Fails with a
// text for a message it does not answer or an answer it could not send.
asio::awaitable<velmora::Result<void, common::Error>> respond_stun_packet(UdpSocketPtr socket, ZCPacket packet,
                                                                         UdpEndpoint from);

}  // namespace tarnwick::tunnel
