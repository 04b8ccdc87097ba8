/*
 * Finds the user ids that own the client's end of a TCP connection on this machine by asking the
 * kernel's socket diagnostics over netlink. The public lookup picks the address families to
 * search, and each search sends one dump request filtered by the client's port. The answers are
 * then compared with both ends of the connection, and the matching ids are collected in one list.
 */
#include "tarnwick/portal/socket_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace tarnwick::portal {
namespace {

// Has to run before another call can change errno.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Closes the descriptor on each way out of the dump. Copies are deleted because two owners would
// close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The states of a socket that has an owner. Time-wait and request sockets are listed with user id 0 (they
// belong to nobody any more, or not yet): counting them would take a closed client for root.
constexpr std::uint32_t kOwnedStates = (1u << TCP_ESTABLISHED) | (1u << TCP_SYN_SENT) | (1u << TCP_FIN_WAIT1) |
                                       (1u << TCP_FIN_WAIT2) | (1u << TCP_CLOSE) | (1u << TCP_CLOSE_WAIT) |
                                       (1u << TCP_LAST_ACK) | (1u << TCP_CLOSING);

// Sent to the kernel as raw bytes, so the order and sizes of the members are the message format:
// 16 + 56 + 4 + 16 = 92 bytes without padding.
struct DumpRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
  nlattr filter_attribute;
  std::array<inet_diag_bc_op, 4> filter;  // own port >= p, own port <= p
};

// Writes `address` in the family's layout of a socket id (IPv4 in the first word).
bool address_words(const velmora::net::IpAddr& address, int family, std::array<std::uint32_t, 4>& out) {
  out = {};
  if (family == AF_INET) {
    std::optional<velmora::net::Ipv4Addr> v4;
    if (address.is_v4()) v4 = address.v4();
    if (address.is_v6()) v4 = address.v6().to_ipv4_mapped();
    if (!v4) return false;
    std::memcpy(out.data(), v4->octets.data(), 4);
    return true;
  }
  if (!address.is_v6()) return false;
  std::memcpy(out.data(), address.v6().octets.data(), 16);
  return true;
}

bool is_unspecified(const velmora::net::IpAddr& address) {
  if (address.is_v4()) return address.v4().octets == std::array<std::uint8_t, 4>{};
  return address.v6().octets == std::array<std::uint8_t, 16>{};
}

velmora::Result<void, std::string> dump_owners(int family, const TcpEnd& client, const TcpEnd& server,
                                               std::vector<uid_t>& owners) {
  std::array<std::uint32_t, 4> client_words{};
  // An address that cannot be written in this family has no sockets there, which is a success that
  // adds no owners.
  if (!address_words(client.address, family, client_words)) return {};
  std::array<std::uint32_t, 4> server_words{};
  const bool any_server = is_unspecified(server.address) || !address_words(server.address, family, server_words);

  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return velmora::err(errno_text("socket diagnostics socket"));
  // The kernel answers at once; the limit only keeps a broken answer from holding the accept loop.
  timeval limit{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  DumpRequest dump{};
  dump.header.nlmsg_len = sizeof dump;
  dump.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  dump.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  dump.header.nlmsg_seq = 1;
  dump.request.sdiag_family = static_cast<std::uint8_t>(family);
  dump.request.sdiag_protocol = IPPROTO_TCP;
  dump.request.idiag_states = kOwnedStates;
  dump.filter_attribute.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + sizeof dump.filter);
  dump.filter_attribute.nla_type = INET_DIAG_REQ_BYTECODE;
  // Each comparison is followed by a word whose `no` holds the port; a failed one jumps past the end (rejects).
  dump.filter[0] = {INET_DIAG_BC_S_GE, 8, 20};
  dump.filter[1] = {0, 0, client.port};
  // Jumps count bytes from their own operation, and the filter is 16 bytes long. From offset 8, a
  // match goes 8 on to 16, exactly the end, which accepts; a failure goes 12 on to 20, past the
  // end, which rejects.
  dump.filter[2] = {INET_DIAG_BC_S_LE, 8, 12};
  dump.filter[3] = {0, 0, client.port};
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &dump, sizeof dump, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return velmora::err(errno_text("socket diagnostics request"));
  }

  alignas(nlmsghdr) std::array<char, 16384> buffer{};
  // A dump may arrive in several datagrams with several messages each. Success needs the
  // NLMSG_DONE message; a receive that times out leaves through the error return.
  for (;;) {
    const ssize_t got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (got < 0) return velmora::err(errno_text("socket diagnostics answer"));
    if (got == 0) return velmora::err(std::string("socket diagnostics answer: ended early"));
    int left = static_cast<int>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_type == NLMSG_DONE) return {};
      if (message->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        // The kernel reports a negative errno, so -13 becomes 13 for strerror.
        errno = -error->error;
        return velmora::err(errno_text("socket diagnostics"));
      }
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      // A message too short for the whole record is skipped before its fields are read.
      if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      // The answer's ports are in network byte order. The client's socket has the client as
      // source: for client port 40000 and server port 15888, the accepted socket on the server
      // side has the two reversed and does not match.
      if (ntohs(socket->id.idiag_sport) != client.port || ntohs(socket->id.idiag_dport) != server.port) continue;
      if (std::memcmp(socket->id.idiag_src, client_words.data(), sizeof client_words) != 0) continue;
      if (!any_server && std::memcmp(socket->id.idiag_dst, server_words.data(), sizeof server_words) != 0) continue;
      owners.push_back(socket->idiag_uid);
    }
  }
}

}  // namespace

bool is_loopback(const velmora::net::IpAddr& address) {
  if (address.is_v4()) return address.v4().octets[0] == 127;
  if (auto v4 = address.v6().to_ipv4_mapped()) return v4->octets[0] == 127;
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  return address.v6().octets == one;
}

velmora::Result<std::vector<uid_t>, std::string> tcp_socket_owners(const TcpEnd& client, const TcpEnd& server) {
  std::vector<uid_t> owners;
  const bool mapped = client.address.is_v6() && client.address.v6().to_ipv4_mapped().has_value();
  if (client.address.is_v4() || mapped) {
    auto done = dump_owners(AF_INET, client, server, owners);
    if (!done) return velmora::err(std::move(done).error());
  }
  if (client.address.is_v6()) {
    auto done = dump_owners(AF_INET6, client, server, owners);
    if (!done) return velmora::err(std::move(done).error());
  }
  return owners;
}

}  // namespace tarnwick::portal
