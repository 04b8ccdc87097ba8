#pragma once
// One policy for every socket the node binds: close-on-exec, non-blocking, address reuse (TCP only), IPv6-only
// switch on IPv6 sockets, an IPv6 bind failure tolerated with a warning, and binding to the interface that owns
// the local address (SO_BINDTODEVICE; none for wildcard addresses).
//
// Linux has no SO_NOSIGPIPE: every send of the tunnels goes through sendmsg with MSG_NOSIGNAL (Asio's socket
// send path sets it), so a broken pipe is an error value and never a signal.

#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "velmora/base/result.hpp"

namespace tarnwick::tunnel {

struct DeviceChoice {
  enum class Kind { Automatic, None, Named };
  Kind kind = Kind::Automatic;
  std::string name;

  static DeviceChoice automatic() { return {}; }
  static DeviceChoice none() { return {Kind::None, {}}; }
  static DeviceChoice named(std::string n) { return {Kind::Named, std::move(n)}; }
};

// The name of an interface holding exactly `ip`, or none (also for wildcard and multicast addresses).
std::optional<std::string> interface_name_by_ip(const boost::asio::ip::address& ip);

// What a failed bind of an IPv6 address gives. The policy tolerates it (the socket carries on unbound); a tunnel
// listener returns it instead, because an unbound socket would listen on an ephemeral port and the listener would
// report the wrong port as a success (an IPv6 twin whose port is taken must fail and be retried).
enum class Ipv6BindFailure { Tolerated, Returned };

// Configures and binds a fresh socket `fd` to `local` (see the policy above). `reuse_addr` is false for UDP:
// on Linux it would let a second socket share the port.
boost::system::error_code setup_bound_socket(int fd, const boost::asio::ip::tcp::endpoint& local,
                                             const std::optional<std::string>& device, bool ipv6_only,
                                             bool reuse_addr = true,
                                             Ipv6BindFailure ipv6_failure = Ipv6BindFailure::Tolerated);

// Turns on TCP_NODELAY; a failure is only logged.
void set_tcp_nodelay(int fd);

velmora::Result<boost::asio::ip::tcp::acceptor, boost::system::error_code> bind_tcp_listener(
    const boost::asio::any_io_executor& ex, const boost::asio::ip::tcp::endpoint& local, const DeviceChoice& device,
    bool ipv6_only, Ipv6BindFailure ipv6_failure = Ipv6BindFailure::Tolerated);

// Receive and send buffer asked for on every UDP tunnel socket (the kernel caps it at its maximum).
inline constexpr int kUdpSocketBufferBytes = 4 * 1024 * 1024;

velmora::Result<boost::asio::ip::udp::socket, boost::system::error_code> bind_udp_socket(
    const boost::asio::any_io_executor& ex, const boost::asio::ip::udp::endpoint& local, const DeviceChoice& device,
    bool ipv6_only, Ipv6BindFailure ipv6_failure = Ipv6BindFailure::Tolerated);

// A close-on-exec stream socket of `family` (AF_INET, AF_INET6 or AF_UNIX), or -1 with `ec` set.
int create_stream_socket(int family, boost::system::error_code& ec);
// A close-on-exec UDP socket of `family` (AF_INET or AF_INET6), or -1 with `ec` set.
int create_datagram_socket(int family, boost::system::error_code& ec);

// Marks a socket that the runtime made itself (an accepted one) close-on-exec, so that a program the node starts
// does not inherit the connection and hold it open after the node has closed it. A failure is only logged.
void set_close_on_exec(int fd);

}  // namespace tarnwick::tunnel
