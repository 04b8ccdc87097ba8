/*
 * Works out the IPv4 address and port at which a given gateway can reach a listener. A listener
 * bound to one concrete address is its own answer. For an unspecified one, a short-lived UDP
 * socket is connected towards the gateway and the source address the kernel picked is read back
 * and paired with the listener's port. A missing port, a host that is not IPv4 and a failed socket
 * call each come back as an error result.
 */
#include "tarnwick/upnp/route_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "tarnwick/common/error_constructors.hpp"

namespace tarnwick::upnp {

namespace asio = boost::asio;

std::optional<asio::ip::address_v4> listener_ipv4_host(const velmora::net::Url& listener) {
  const auto host = listener.host_str();
  if (!host || host->empty() || host->size() > 15) return std::nullopt;
  in_addr parsed{};
  if (::inet_pton(AF_INET, host->c_str(), &parsed) != 1) return std::nullopt;
  // inet_pton stores network byte order, while address_v4 takes its integer in host order.
  return asio::ip::address_v4(ntohl(parsed.s_addr));
}

velmora::Result<asio::ip::udp::endpoint, common::Error> probe_gateway_local_addr(const velmora::net::Url& listener,
                                                                                const asio::ip::udp::endpoint& gateway) {
  const auto port = listener.port();
  if (!port) return velmora::err(common::error_from_static_text("listener port is missing"));
  const auto host = listener_ipv4_host(listener);
  if (!host) return velmora::err(common::error_from_static_text("listener must be ipv4"));
  if (!host->is_unspecified()) return asio::ip::udp::endpoint(*host, *port);

  const auto system_error = [] { return std::error_code(errno, std::system_category()); };
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return velmora::err(common::io_error_with_context(system_error(), "bind probe socket for gateway route"));
  // Closes the descriptor on every return below, the error paths included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Address and port stay zero, so the kernel assigns a temporary port that has nothing to do with
  // the listener's.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    return velmora::err(common::io_error_with_context(system_error(), "bind probe socket for gateway route"));
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(gateway.port());
  if (gateway.address().is_v4()) {
    target.sin_addr.s_addr = htonl(gateway.address().to_v4().to_uint());
  } else {
    target.sin_family = AF_UNSPEC;  // an IPv6 gateway cannot be reached from this IPv4 socket
  }
  const auto gateway_text = fmt::format("{}:{}", gateway.address().to_string(), gateway.port());
  if (target.sin_family != AF_INET) {
    return velmora::err(common::io_error_with_formatted_context(std::make_error_code(std::errc::address_family_not_supported),
                                                                fmt::format("connect probe socket to gateway {}", gateway_text)));
  }
  // Connecting a UDP socket sends no datagram; it makes the kernel look up the route and fix the
  // source address, which getsockname then reports.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    return velmora::err(common::io_error_with_formatted_context(
        system_error(), fmt::format("connect probe socket to gateway {}", gateway_text)));
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return velmora::err(common::io_error_with_context(system_error(), "get probe socket local addr"));
  }
  if (local.ss_family != AF_INET) {
    return velmora::err(common::error_from_static_text("gateway route selected a non-ipv4 local address"));
  }
  sockaddr_in chosen;
  std::memcpy(&chosen, &local, sizeof chosen);
  return asio::ip::udp::endpoint(asio::ip::address_v4(ntohl(chosen.sin_addr.s_addr)), *port);
}

}  // namespace tarnwick::upnp
