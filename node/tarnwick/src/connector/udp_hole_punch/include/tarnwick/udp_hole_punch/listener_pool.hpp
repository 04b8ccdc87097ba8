#pragma once
// The punch listeners of one instance: UDP sockets whose public address (a gateway port mapping when one can be
// made, then STUN through the socket itself) is known before punching starts, each run as a UDP tunnel listener
// whose accepted tunnels go to the peer manager as server connections. The pool chooses (and when needed creates,
// at most 4 listeners, creations in flight counted) a listener for a punching peer, finds the listener a later
// request names, and drops listeners idle for 40 s (no live connection) and unselected for 30 s, every 5 s.
//
// Ownership: the pool owns its listeners; a listener owns its accept loop, its activity monitor and the lease of its
// gateway mapping (renewed while the listener lives, removed when it goes). Punch servers may hold a listener's
// socket beyond its removal. Threads: the instance's single-threaded executor; the pool's lock is never held across
// a wait.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tarnwick/tunnel/tunnel.hpp"
#include "tarnwick/udp_hole_punch/punch_peer_link.hpp"
#include "tarnwick/upnp/port_mapping.hpp"
#include "velmora/async/task.hpp"

namespace tarnwick::udp_hole_punch {

inline constexpr std::size_t kMaxPunchListeners = 4;
inline constexpr std::chrono::seconds kListenerActivityPeriod{5};
inline constexpr std::chrono::seconds kListenerCleanupPeriod{5};
inline constexpr std::chrono::seconds kListenerIdleActive{40};
inline constexpr std::chrono::seconds kListenerIdleSelected{30};

struct UdpHolePunchListener {
  UdpSocketPtr socket;
  std::unique_ptr<velmora::async::ReapedTaskSet> tasks;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  UdpEndpoint mapped_addr;
  bool has_port_mapping_lease = false;
  std::optional<upnp::UdpPortMappingLease> port_mapping_lease;
  tunnel::TunnelConnCounterPtr conn_counter;
  velmora::async::MonoTime listen_time{};
  std::shared_ptr<std::atomic<velmora::async::MonoTime>> last_select_time =
      std::make_shared<std::atomic<velmora::async::MonoTime>>();
  std::shared_ptr<std::atomic<velmora::async::MonoTime>> last_active_time =
      std::make_shared<std::atomic<velmora::async::MonoTime>>();

  // Running, with a public address that names an IP.
  bool usable() const;
  std::string debug_string() const;
};
using ListenerPtr = std::unique_ptr<UdpHolePunchListener>;

// Binds a socket on 0.0.0.0:`port` (0: any) pinned to the P2P interface, learns its public address when
// `with_mapped_addr` (else 0.0.0.0 with the local port), and starts its tunnel listener, accept loop and activity
// monitor on the calling task's executor.
boost::asio::awaitable<Outcome<ListenerPtr>> new_punch_listener(std::shared_ptr<PunchPeerLink> link,
                                                                bool with_mapped_addr,
                                                                std::optional<std::uint16_t> port);

class PunchHoleServerCommon {
 public:
  using Builder = std::function<boost::asio::awaitable<Outcome<ListenerPtr>>()>;

  // `builder` makes one listener (none: new_punch_listener with a mapped address).
  PunchHoleServerCommon(std::shared_ptr<PunchPeerLink> link, velmora::async::Clock& clock,
                        boost::asio::any_io_executor executor, Builder builder = nullptr);
  PunchHoleServerCommon(const PunchHoleServerCommon&) = delete;
  PunchHoleServerCommon& operator=(const PunchHoleServerCommon&) = delete;

  // A usable listener's socket and public address for a punching peer, creating one first when asked or needed.
  boost::asio::awaitable<std::optional<std::pair<UdpSocketPtr, UdpEndpoint>>> select_listener(bool use_new_listener,
                                                                                              bool prefer_port_mapping);
  // The socket of the first running listener whose public address is `mapped_addr`.
  std::optional<UdpSocketPtr> find_listener(const UdpEndpoint& mapped_addr);
  void add_listener(ListenerPtr listener);
  std::size_t listener_count() const;
  // One cleanup pass (the task runs it every 5 s).
  void remove_idle_listeners();

  const std::shared_ptr<PunchPeerLink>& link() const { return link_; }
  velmora::async::Clock& clock() const { return clock_; }

 private:
  struct Pool {
    mutable std::mutex mutex;
    std::vector<ListenerPtr> listeners;
    std::size_t creating = 0;
  };
  boost::asio::awaitable<std::optional<std::pair<UdpSocketPtr, UdpEndpoint>>> select_once(bool use_new_listener,
                                                                                          bool prefer_port_mapping,
                                                                                          bool allow_second);
  static void remove_idle(Pool& pool, velmora::async::MonoTime now);

  std::shared_ptr<PunchPeerLink> link_;
  velmora::async::Clock& clock_;
  Builder builder_;
  std::shared_ptr<Pool> pool_;
  velmora::async::ReapedTaskSet tasks_;
};

}  // namespace tarnwick::udp_hole_punch
