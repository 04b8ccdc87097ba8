#pragma once
// Where the direct connector tries to reach a peer that answered get_ip_list: which of its listeners are usable
// and in which order (the node's default protocol first, then udp, then the rest; later listeners first within
// one kind), and the concrete target URLs of one listener, a wildcard listener expanded over the addresses the
// peer reported. Targets that lead back to this node, to loopback or into the overlay are left out.
//
// A reply names any number of addresses: at most kMaxTargetsPerPass targets of one reply are tried per pass.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/proto/messages.hpp"
#include "tarnwick/tunnel/resolve.hpp"

namespace tarnwick::connector {

inline constexpr std::size_t kMaxTargetsPerPass = 32;

// The reply's listeners that a direct connection may use, in the order they are tried. A listener list is what
// the peer says: ring and unix URLs name an endpoint inside the peer's own process or host (dialled here, a unix
// URL's path is a socket of this machine), and http, https, txt and srv are connector indirections no node listens
// on (dialled here, a request or lookup wherever the peer likes). They are left out.
std::vector<tunnel::Url> usable_listeners(const ::peer_rpc::GetIpListResponse& reply, bool enable_ipv6,
                                          const std::string& default_protocol);

// True when some running listener of this node has `port` and the same transport class (udp or not).
bool has_own_listener_on_port(const std::vector<velmora::net::Url>& running, bool udp, std::uint16_t port);

struct TargetChecks {
  // This node would answer at that address itself (an own address with a running listener of the class).
  std::function<bool(const tunnel::SocketAddr&, bool udp)> is_self;
  std::function<bool(const boost::asio::ip::address_v6&)> is_managed_ipv6;
};

// The target URL texts of one listener whose host resolved to `resolved` (the last address of its resolution),
// in the order they are tried.
std::vector<std::string> listener_targets(const tunnel::Url& listener, const tunnel::SocketAddr& resolved,
                                          const ::peer_rpc::GetIpListResponse& reply,
                                          const std::vector<velmora::net::Url>& running, const TargetChecks& checks);

// The targets one pass may still try: the first ones up to kMaxTargetsPerPass over all listeners of the pass.
class PassTargets {
 public:
  std::vector<std::string> take(std::vector<std::string> targets);
  std::size_t used() const { return used_; }

 private:
  std::size_t used_ = 0;
};

}  // namespace tarnwick::connector
