#include "tarnwick/tunnel/unix.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarnwick/tunnel/framed.hpp"
#include "tarnwick/tunnel/socket_setup.hpp"
#include "tarnwick/tunnel/tcp.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::tunnel {

using velmora::log::Level;

namespace {

constexpr std::string_view kTarget = "tarnwick::tunnel::unix";
using asio::local::stream_protocol;

// The socket path: the URL's path, percent escapes left as they are.
std::string socket_path(const Url& url) { return url.path(); }

// Fills a sockaddr_un; a path with a zero byte, or too long for sun_path with its terminating zero (more than 107
// bytes on Linux), does not fit.
bool make_address(const std::string& path, sockaddr_un& addr) {
  if (path.find('\0') != std::string::npos || path.size() >= sizeof(addr.sun_path)) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

std::optional<std::string> url_of(const stream_protocol::endpoint& ep) {
  auto url = build_unix_url(ep.path());
  if (!url) return std::nullopt;
  return url->to_string();
}

TunnelPtr wrap(stream_protocol::socket socket, TunnelInfo info) {
  return make_framed_tunnel(std::move(socket), kUnixFrameLimit, std::move(info));
}

// True when a socket of this network namespace listens on `path` (/proc/net/unix: flag 00010000 marks a
// listening socket; the path is the text after the seventh column).
bool listening_here(const std::string& path) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, proto, flags, type, state, inode;
    if (!(fields >> num >> refs >> proto >> flags >> type >> state >> inode)) continue;
    std::string rest;
    std::getline(fields, rest);
    if (rest.size() > 1 && rest.substr(1) == path && flags == "00010000") return true;
  }
  return false;
}

// True when `addr` names a socket file that nobody listens on any more (a connect is refused): what a node that
// ended without removing its socket leaves behind. A live socket, or any other kind of file, is not stale. A
// listener of this namespace is recognised without connecting to it, so it never sees a stray connection.
bool is_stale_socket(const sockaddr_un& addr) {
  struct stat st {};
  if (::lstat(addr.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  if (listening_here(addr.sun_path)) return false;
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return false;
  const bool refused =
      ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
  ::close(probe);
  return refused;
}

}  // namespace

boost::system::error_code bind_unix_listener(const asio::any_io_executor& ex,
                                             std::optional<stream_protocol::acceptor>& acceptor, const Url& url) {
  acceptor.reset();
  sockaddr_un addr;
  if (!make_address(socket_path(url), addr)) return asio::error::name_too_long;
  boost::system::error_code ec;
  int fd = create_stream_socket(AF_UNIX, ec);
  if (fd < 0) return ec;
  int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (bound != 0 && errno == EADDRINUSE && is_stale_socket(addr)) {
    velmora::log::event(Level::Warn, kTarget, "removing stale unix socket", {{"path", addr.sun_path}});
    ::unlink(addr.sun_path);
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  if (bound != 0 || ::listen(fd, SOMAXCONN) != 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
    ::close(fd);
    return ec;
  }
  stream_protocol::acceptor fresh(ex);
  fresh.assign(stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  acceptor.emplace(std::move(fresh));
  return {};
}

UnixTunnelListener::~UnixTunnelListener() {
  if (remove_on_drop_ && acceptor_) ::unlink(socket_path(url_).c_str());
}

asio::awaitable<VoidResult> UnixTunnelListener::listen() {
  auto ec = bind_unix_listener(co_await asio::this_coro::executor, acceptor_, url_);
  if (ec) co_return velmora::err(io_error(ec));
  co_return VoidResult{};
}

asio::awaitable<TunnelResult<TunnelPtr>> UnixTunnelListener::accept() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (log_accept_error(kTarget, ec)) continue;
      co_return velmora::err(io_error(ec));
    }
    set_close_on_exec(socket.native_handle());
    boost::system::error_code pec;
    auto peer = socket.remote_endpoint(pec);
    std::optional<std::string> peer_url = pec ? std::nullopt : url_of(peer);
    TunnelInfo info = make_tunnel_info("unix", url_.to_string(), peer_url, peer_url);
    co_return wrap(std::move(socket), std::move(info));
  }
}

asio::awaitable<TunnelResult<TunnelPtr>> UnixTunnelConnector::connect() {
  auto path = socket_path(url_);
  velmora::log::event(Level::Info, kTarget, "connect unix socket start", {{"url", url_.to_string()}});
  sockaddr_un addr;
  if (!make_address(path, addr)) co_return velmora::err(io_error(asio::error::name_too_long));
  // Made here rather than by the runtime's connect, so that it is close-on-exec from the start.
  boost::system::error_code oec;
  stream_protocol::socket socket(co_await asio::this_coro::executor);
  int fd = create_stream_socket(AF_UNIX, oec);
  if (fd >= 0) {
    socket.assign(stream_protocol(), fd, oec);
    if (oec) ::close(fd);
  }
  if (oec) co_return velmora::err(io_error(oec));
  auto [ec] = co_await socket.async_connect(stream_protocol::endpoint(path), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return velmora::err(io_error(ec));
  velmora::log::event(Level::Info, kTarget, "connect unix socket succ", {{"url", url_.to_string()}});
  boost::system::error_code lec;
  auto local = socket.local_endpoint(lec);
  TunnelInfo info =
      make_tunnel_info("unix", lec ? std::nullopt : url_of(local), url_.to_string(), url_.to_string());
  co_return wrap(std::move(socket), std::move(info));
}

}  // namespace tarnwick::tunnel
