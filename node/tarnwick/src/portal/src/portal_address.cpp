#include "tarnwick/portal/portal_address.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

#include "velmora/log/log.hpp"

namespace tarnwick::portal {
namespace {

constexpr const char* kTarget = "tarnwick::rpc_service::api";

// An optional "+", then only decimal digits, at most 65535.
std::optional<std::uint16_t> port_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // The value counts, not the number of digits: "0080" is port 80.
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking on each digit keeps the value at 655359 at most before the return, so a text of any
    // length cannot overflow the 32 bits.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

velmora::net::SocketAddr any_v4(std::uint16_t port) {
  return velmora::net::SocketAddr{velmora::net::Ipv4Addr{}, port, 0};
}

}  // namespace

bool portal_port_is_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // A port that binds but cannot be listened on counts as taken.
  const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                    ::listen(fd, 128) == 0;
  ::close(fd);
  return free;
}

velmora::Result<velmora::net::SocketAddr, common::Error> choose_portal_address(const std::optional<std::string>& value,
                                                                        const PortProbe& probe) {
  velmora::net::SocketAddr address = any_v4(0);
  if (value) {
    if (auto port = port_number(*value)) return any_v4(*port);  // also 0: the system picks the port
    auto parsed = velmora::net::parse_socket_addr(*value);
    if (!parsed) return velmora::err(common::Error::wrap(parsed.error(), "failed to parse rpc portal address"));
    address = *parsed;
    if (address.port != 0) return address;
  }
  for (std::uint32_t port = kFirstAutomaticPort; port <= kLastAutomaticPort; ++port) {
    if (probe(static_cast<std::uint16_t>(port))) {
      // The host and scope given stay: "[::1]:0" becomes ::1 with the port found.
      address.port = static_cast<std::uint16_t>(port);
      return address;
    }
  }
  VELMORA_LOG_WARN(kTarget, "No free port found for RPC portal, skipping setting RPC portal");
  return velmora::err(common::Error::from_static("No free port found for RPC portal"));
}

}  // namespace tarnwick::portal
