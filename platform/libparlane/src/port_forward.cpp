#include "parlane_core/port_forward.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <thread>
#include <vector>

#include "parlane_core/worker_pool.hpp"
#include "velmora/log/log.hpp"

namespace velmora::platform::parlane {

namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::string_view kLogTarget = "libparlane::port_forward";

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The target as a socket address, when it is a loopback address of this computer.
bool loopback_target(const std::string& host, int32_t port, sockaddr_storage& address, socklen_t& length) {
  std::memset(&address, 0, sizeof(address));
  const std::string literal = host == "localhost" ? std::string("127.0.0.1") : host;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  if (::inet_pton(AF_INET, literal.c_str(), &v4->sin_addr) == 1) {
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) return false;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  const std::string bare = literal.size() > 2 && literal.front() == '[' && literal.back() == ']'
                               ? literal.substr(1, literal.size() - 2)
                               : literal;
  if (::inet_pton(AF_INET6, bare.c_str(), &v6->sin6_addr) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return false;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One direction of a connection: bytes read from `from` wait in `pending` until `to` takes them.
struct Direction {
  std::vector<char> pending;
  std::size_t offset = 0;
  bool ended = false;  // `from` reached its end (or failed) and everything read was written
  bool eof = false;    // `from` reached its end
};

struct Connection {
  int client = -1;
  int target = -1;
  Direction up;    // client -> target
  Direction down;  // target -> client
  bool failed = false;
  ~Connection() {
    if (client >= 0) ::close(client);
    if (target >= 0) ::close(target);
  }
};

// Reads what `from` has when nothing is pending; false when the connection failed.
void pump_read(int from, int to, Direction& d, bool& failed) {
  if (d.eof || !d.pending.empty()) return;
  d.pending.resize(kChunk);
  const ssize_t n = ::recv(from, d.pending.data(), kChunk, 0);
  if (n > 0) {
    d.pending.resize(static_cast<std::size_t>(n));
    d.offset = 0;
    return;
  }
  d.pending.clear();
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n < 0) {
    failed = true;
    return;
  }
  d.eof = true;
  d.ended = true;
  ::shutdown(to, SHUT_WR);  // the other side learns that no more bytes come
}

void pump_write(int to, Direction& d, bool& failed) {
  while (d.offset < d.pending.size()) {
    const ssize_t n = ::send(to, d.pending.data() + d.offset, d.pending.size() - d.offset, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      failed = true;
      return;
    }
    d.offset += static_cast<std::size_t>(n);
  }
  d.pending.clear();
  d.offset = 0;
}

}  // namespace

struct PortForward::Io {
  int listener = -1;
  int wake_read = -1;
  int wake_write = -1;
  sockaddr_storage target{};
  socklen_t target_length = 0;
  std::string name;  // "<local port> -> <host>:<port>", for the log
  std::thread thread;

  ~Io() {
    for (int fd : {listener, wake_read, wake_write}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void accept_one(std::list<Connection>& connections) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) return;  // a connection that went away before it was taken, or no descriptor left: next one
    Connection& c = connections.emplace_back();
    c.client = client;
    c.target = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A connect to a loopback address is answered at once, so it is made blocking on this thread.
    if (c.target < 0 || ::connect(c.target, reinterpret_cast<const sockaddr*>(&target), target_length) != 0) {
      VELMORA_LOG_WARN(kLogTarget, "port forward {}: the target refused a connection: {}", name, std::strerror(errno));
      connections.pop_back();
      return;
    }
    set_nonblocking(c.target);
  }

  void run() {
    std::list<Connection> connections;
    std::vector<pollfd> fds;
    std::vector<Connection*> owners;
    for (;;) {
      fds.clear();
      owners.clear();
      fds.push_back({wake_read, POLLIN, 0});
      fds.push_back({listener, POLLIN, 0});
      for (Connection& c : connections) {
        short client_events = 0;
        short target_events = 0;
        if (!c.up.eof && c.up.pending.empty()) client_events |= POLLIN;
        if (!c.up.pending.empty()) target_events |= POLLOUT;
        if (!c.down.eof && c.down.pending.empty()) target_events |= POLLIN;
        if (!c.down.pending.empty()) client_events |= POLLOUT;
        // A socket with nothing to wait for is left out, so that its hang-up does not wake the loop again and again.
        fds.push_back({client_events != 0 ? c.client : -1, client_events, 0});
        fds.push_back({target_events != 0 ? c.target : -1, target_events, 0});
        owners.push_back(&c);
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        VELMORA_LOG_WARN(kLogTarget, "port forward {}: {}", name, errno_text("poll"));
        return;
      }
      if (fds[0].revents != 0) return;
      for (std::size_t i = 0; i < owners.size(); ++i) {
        Connection& c = *owners[i];
        const short client_ready = fds[2 + 2 * i].revents;
        const short target_ready = fds[3 + 2 * i].revents;
        if (((client_ready | target_ready) & (POLLERR | POLLNVAL)) != 0) {
          c.failed = true;
          continue;
        }
        if ((client_ready & (POLLIN | POLLHUP)) != 0) pump_read(c.client, c.target, c.up, c.failed);
        if ((target_ready & (POLLIN | POLLHUP)) != 0) pump_read(c.target, c.client, c.down, c.failed);
        if (!c.up.pending.empty()) pump_write(c.target, c.up, c.failed);
        if (!c.down.pending.empty()) pump_write(c.client, c.down, c.failed);
      }
      connections.remove_if([](const Connection& c) {
        return c.failed || (c.up.ended && c.down.ended && c.up.pending.empty() && c.down.pending.empty());
      });
      if ((fds[1].revents & POLLIN) != 0) accept_one(connections);
    }
  }
};

velmora::Result<std::unique_ptr<PortForward>, std::string> PortForward::open(int32_t local_port,
                                                                             const std::string& remote_host,
                                                                             int32_t remote_port) {
  if (local_port < 1 || local_port > 65535) return velmora::err("invalid local port " + std::to_string(local_port));
  if (remote_port < 1 || remote_port > 65535) return velmora::err("invalid remote port " + std::to_string(remote_port));
  auto io = std::make_shared<Io>();
  if (!loopback_target(remote_host, remote_port, io->target, io->target_length)) {
    return velmora::err("the stand-in core forwards only to this computer's loopback addresses, not to " + remote_host);
  }
  io->name = std::to_string(local_port) + " -> " + remote_host + ":" + std::to_string(remote_port);
  io->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (io->listener < 0) return velmora::err(errno_text("socket"));
  const int on = 1;
  ::setsockopt(io->listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(local_port));
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(io->listener, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    return velmora::err("cannot listen on local port " + std::to_string(local_port) + ": " + std::strerror(errno));
  }
  if (::listen(io->listener, 64) != 0) return velmora::err(errno_text("listen"));
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return velmora::err(errno_text("pipe"));
  io->wake_read = wake[0];
  io->wake_write = wake[1];
  io->thread = std::thread([raw = io.get()] {
    name_this_thread("parlane-fwd");
    raw->run();
  });
  return std::unique_ptr<PortForward>(new PortForward(std::move(io)));
}

PortForward::PortForward(std::shared_ptr<Io> io) : io_(std::move(io)) {}

PortForward::~PortForward() {
  const char byte = 0;
  (void)!::write(io_->wake_write, &byte, 1);
  if (io_->thread.joinable()) io_->thread.join();
}

}  // namespace velmora::platform::parlane
