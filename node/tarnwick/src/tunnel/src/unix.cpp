#include "tarnwick/tunnel/unix.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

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

}  // namespace

boost::system::error_code bind_unix_listener(const asio::any_io_executor& ex,
                                             std::optional<stream_protocol::acceptor>& acceptor, const Url& url) {
  acceptor.reset();
  sockaddr_un addr;
  if (!make_address(socket_path(url), addr)) return asio::error::name_too_long;
  boost::system::error_code ec;
  int fd = create_stream_socket(AF_UNIX, ec);
  if (fd < 0) return ec;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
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
  stream_protocol::socket socket(co_await asio::this_coro::executor);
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
