#pragma once
// The UDP tunnel connector (scheme udp): one SYN, then the matching SACK within 3 seconds, then a connection on its
// own socket (forward task, receive task, tunnel object). `connect_with_socket` does the same over a socket the
// caller already holds (hole punching keeps the punched mapping that way).
//
// Data is taken only from the target address, or from the address the SACK came from when that differed: a 32-bit
// conn_id alone authenticates nothing. The receive task waits for ring room (its socket serves this connection
// alone), so a slow reader slows the sender down instead of losing packets.

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "tarnwick/tunnel/tunnel.hpp"
#include "tarnwick/tunnel/udp_drops.hpp"
#include "tarnwick/tunnel/udp_socket_io.hpp"
#include "velmora/async/clock.hpp"

namespace tarnwick::tunnel {

inline constexpr std::chrono::seconds kUdpSackWait{3};
// Each wait for the SACK receives into this many bytes; a longer reply is refused.
inline constexpr std::size_t kUdpSackReceiveRoom = 2000;

class UdpTunnelConnector final : public TunnelConnector {
 public:
  explicit UdpTunnelConnector(Url url, velmora::async::Clock& clock = velmora::async::real_clock())
      : url_(std::move(url)), clock_(clock) {}

  // Target: the resolved address, else the URL resolved with `ip_version`. With bind addresses and an IPv4 target,
  // one attempt per address that binds, all at once (the first success wins, the others are cancelled; all failed:
  // the last error; none bound: Shutdown); otherwise from a fresh socket on 0.0.0.0:0 or [::]:0.
  asio::awaitable<TunnelResult<TunnelPtr>> connect() override;
  Url remote_url() const override { return url_; }
  void set_bind_addrs(std::vector<SocketAddr> addrs) override { bind_addrs_ = std::move(addrs); }
  void set_ip_version(IpVersion version) override { ip_version_ = version; }
  void set_resolved_addr(SocketAddr addr) override { resolved_ = addr; }

  // The handshake and the connection over `socket` towards `addr`; the socket stays shared with the caller and is
  // kept open by the connection's tasks for the connection's life. Runs on the caller's executor; the connection's
  // tasks run there too.
  asio::awaitable<TunnelResult<TunnelPtr>> connect_with_socket(UdpSocketPtr socket, UdpEndpoint addr);

  // The drop counts of the last connection this connector made (shared with that connection).
  std::shared_ptr<const UdpDropCounters> last_connection_drops() const { return last_drops_; }

 private:
  asio::awaitable<TunnelResult<TunnelPtr>> connect_from_bind_addrs(const UdpEndpoint& target);

  Url url_;
  velmora::async::Clock& clock_;
  std::vector<SocketAddr> bind_addrs_;
  std::optional<SocketAddr> resolved_;
  IpVersion ip_version_ = IpVersion::Both;
  std::shared_ptr<const UdpDropCounters> last_drops_;
};

}  // namespace tarnwick::tunnel
