#include "tarnwick/tunnel/socket_setup.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "velmora/log/log.hpp"

namespace tarnwick::tunnel {

using velmora::log::Level;

namespace {

constexpr std::string_view kTarget = "tarnwick::tunnel::common";

boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

std::optional<std::string> resolve_device(const DeviceChoice& device, const boost::asio::ip::address& ip) {
  switch (device.kind) {
    case DeviceChoice::Kind::Automatic: return interface_name_by_ip(ip);
    case DeviceChoice::Kind::None: return std::nullopt;
    case DeviceChoice::Kind::Named: return device.name;
  }
  return std::nullopt;
}

int create_socket(int family, int type, int protocol, boost::system::error_code& ec) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) ec = last_error();
  return fd;
}

}  // namespace

std::optional<std::string> interface_name_by_ip(const boost::asio::ip::address& ip) {
  if (ip.is_unspecified() || ip.is_multicast()) return std::nullopt;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    if (ip.is_v4() && it->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      auto bytes = ip.to_v4().to_bytes();
      if (std::memcmp(&sin->sin_addr, bytes.data(), 4) == 0) found = it->ifa_name;
    } else if (ip.is_v6() && it->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      auto bytes = ip.to_v6().to_bytes();
      if (std::memcmp(&sin6->sin6_addr, bytes.data(), 16) == 0) found = it->ifa_name;
    }
  }
  ::freeifaddrs(list);
  if (!found) {
    velmora::log::event(Level::Error, kTarget, "can not find interface name by ip",
                        {{"local_ip", ip.to_string()}});
  }
  return found;
}

boost::system::error_code setup_bound_socket(int fd, const boost::asio::ip::tcp::endpoint& local,
                                             const std::optional<std::string>& device, bool ipv6_only,
                                             bool reuse_addr, Ipv6BindFailure ipv6_failure) {
  bool v6 = local.address().is_v6();
  if (v6) {
    int on = ipv6_only ? 1 : 0;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) return last_error();
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return last_error();
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return last_error();
  if (reuse_addr) {
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return last_error();
  }
  if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0) {
    auto ec = last_error();
    velmora::log::event(Level::Warn, kTarget, "bind failed, do not return error for ipv6", {{"e", ec.message()}});
    if (!v6 || ipv6_failure == Ipv6BindFailure::Returned) return ec;
  }
  if (local.address().is_unspecified() || !device) return {};
  unsigned idx = ::if_nametoindex(device->c_str());
  velmora::log::event(Level::Warn, kTarget, "bind device", {{"dev_idx", std::to_string(idx)}, {"dev_name", *device}});
  // Linux binds by name; the same option serves both address families.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device->c_str(), static_cast<socklen_t>(device->size())) != 0) {
    return last_error();
  }
  velmora::log::event(Level::Warn, kTarget, "bind device doen",
                      {{"dev_idx", std::to_string(idx)}, {"dev_name", *device}});
  return {};
}

void set_tcp_nodelay(int fd) {
  int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    velmora::log::event(Level::Warn, kTarget, "set_nodelay failed for tcp socket", {{"error", last_error().message()}});
  }
}

int create_stream_socket(int family, boost::system::error_code& ec) {
  return create_socket(family, SOCK_STREAM, family == AF_UNIX ? 0 : IPPROTO_TCP, ec);
}

int create_datagram_socket(int family, boost::system::error_code& ec) {
  return create_socket(family, SOCK_DGRAM, IPPROTO_UDP, ec);
}

void set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ((flags & FD_CLOEXEC) == 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0)) {
    velmora::log::event(Level::Warn, kTarget, "set close-on-exec failed for socket",
                        {{"error", last_error().message()}});
  }
}

velmora::Result<boost::asio::ip::tcp::acceptor, boost::system::error_code> bind_tcp_listener(
    const boost::asio::any_io_executor& ex, const boost::asio::ip::tcp::endpoint& local, const DeviceChoice& device,
    bool ipv6_only, Ipv6BindFailure ipv6_failure) {
  auto name = resolve_device(device, local.address());
  boost::system::error_code ec;
  int fd = create_stream_socket(local.address().is_v6() ? AF_INET6 : AF_INET, ec);
  if (fd < 0) return velmora::err(ec);
  ec = setup_bound_socket(fd, local, name, ipv6_only, true, ipv6_failure);
  if (!ec) {
    set_tcp_nodelay(fd);
    if (::listen(fd, 1024) != 0) ec = last_error();
  }
  if (ec) {
    ::close(fd);
    return velmora::err(ec);
  }
  boost::asio::ip::tcp::acceptor acceptor(ex);
  acceptor.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return velmora::err(ec);
  }
  return acceptor;
}

velmora::Result<boost::asio::ip::udp::socket, boost::system::error_code> bind_udp_socket(
    const boost::asio::any_io_executor& ex, const boost::asio::ip::udp::endpoint& local, const DeviceChoice& device,
    bool ipv6_only, Ipv6BindFailure ipv6_failure) {
  auto name = resolve_device(device, local.address());
  boost::system::error_code ec;
  int fd = create_socket(local.address().is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP, ec);
  if (fd < 0) return velmora::err(ec);
  ec = setup_bound_socket(fd, boost::asio::ip::tcp::endpoint(local.address(), local.port()), name, ipv6_only,
                          /*reuse_addr=*/false, ipv6_failure);
  if (ec) {
    ::close(fd);
    return velmora::err(ec);
  }
  // One socket carries every connection of a listener: room for the bursts a fast sender's TCP window makes while
  // the receive loop is busy, instead of the default ~100 full-size datagrams. The kernel caps the value at
  // net.core.rmem_max / wmem_max; a refusal leaves the default.
  const int buffer = kUdpSocketBufferBytes;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  boost::asio::ip::udp::socket socket(ex);
  socket.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return velmora::err(ec);
  }
  return socket;
}

}  // namespace tarnwick::tunnel
