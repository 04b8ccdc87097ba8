#include "tarnwick/tunnel/tcp.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarnwick/tunnel/resolve.hpp"
#include "tarnwick/tunnel/framed.hpp"
#include "tarnwick/tunnel/socket_setup.hpp"
#include "velmora/async/notifier.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::tunnel {

using velmora::log::Level;

namespace {

constexpr std::string_view kTarget = "tarnwick::tunnel::tcp";
using asio::ip::tcp;

TunnelPtr wrap(tcp::socket socket, TunnelInfo info) {
  return make_framed_tunnel(std::move(socket), kTcpFrameLimit, std::move(info));
}

void nodelay_or_warn(tcp::socket& socket, const char* message) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) velmora::log::event(Level::Warn, kTarget, message, {{"e", io_debug(ec)}});
}

std::string endpoint_text(const SocketAddr& a) {
  std::ostringstream s;
  s << a;
  return s.str();
}

bool is_retryable_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::not_connected;
}

}  // namespace

bool log_accept_error(std::string_view target, const boost::system::error_code& ec) {
  // The accept's own I/O error is shown; it becomes an IOError only when accept returns it.
  const std::string e = os_error_debug(ec);
  if (is_retryable_accept_error(ec)) {
    velmora::log::event(Level::Warn, target, "accept fail with retryable error: " + e, {{"e", e}});
    return true;
  }
  velmora::log::event(Level::Warn, target, "accept fail", {{"e", e}});
  return false;
}

asio::awaitable<VoidResult> TcpTunnelListener::listen() {
  acceptor_.reset();
  VELMORA_CO_TRY(auto addr, co_await pick_url_socket_addr(url_, IpVersion::Both));
  auto acceptor = bind_tcp_listener(co_await asio::this_coro::executor, addr, DeviceChoice::automatic(), true,
                                    Ipv6BindFailure::Returned);
  if (!acceptor) co_return velmora::err(io_error(acceptor.error()));
  boost::system::error_code ec;
  auto local = acceptor->local_endpoint(ec);
  if (ec) co_return velmora::err(io_error(ec));
  url_.set_port(local.port());
  acceptor_.emplace(std::move(acceptor).value());
  co_return VoidResult{};
}

asio::awaitable<TunnelResult<TunnelPtr>> TcpTunnelListener::accept() { return accept_socket(std::nullopt); }

asio::awaitable<TunnelResult<TunnelPtr>> TcpTunnelListener::accept_on(const asio::any_io_executor& ex) {
  return accept_socket(ex);
}

asio::awaitable<TunnelResult<TunnelPtr>> TcpTunnelListener::accept_socket(std::optional<asio::any_io_executor> ex) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(ex ? *ex : acceptor_->get_executor());
    if (ex) {
      std::tie(ec, socket) = co_await acceptor_->async_accept(*ex, asio::as_tuple(asio::use_awaitable));
    } else {
      std::tie(ec, socket) = co_await acceptor_->async_accept(asio::as_tuple(asio::use_awaitable));
    }
    tcp::endpoint peer;
    if (!ec) {
      set_close_on_exec(socket.native_handle());
      nodelay_or_warn(socket, "set_nodelay fail in accept");
      peer = socket.remote_endpoint(ec);
      if (ec) {
        boost::system::error_code ignored;
        socket.close(ignored);
      }
    }
    if (ec) {
      if (log_accept_error(kTarget, ec)) continue;
      co_return velmora::err(io_error(ec));
    }
    std::string peer_url = build_url_from_endpoint(peer, "tcp").to_string();
    co_return wrap(std::move(socket), make_tunnel_info("tcp", url_.to_string(), peer_url, peer_url));
  }
}

TunnelResult<TunnelPtr> get_tunnel_with_tcp_stream(tcp::socket socket, const Url& remote_url) {
  nodelay_or_warn(socket, "set_nodelay fail in get_tunnel_with_tcp_stream");
  boost::system::error_code ec;
  auto local = socket.local_endpoint(ec);
  if (ec) return velmora::err(io_error(ec));
  auto peer = socket.remote_endpoint(ec);
  if (ec) return velmora::err(io_error(ec));
  TunnelInfo info = make_tunnel_info("tcp", build_url_from_endpoint(local, "tcp").to_string(), remote_url.to_string(),
                                     build_url_from_endpoint(peer, "tcp").to_string());
  return wrap(std::move(socket), std::move(info));
}

namespace {

// The running attempts of one connect with bind addresses; shared with the completion handlers so that an
// abandoned connect can close every socket while handlers are still due.
struct Attempts {
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  std::size_t running = 0;
  std::optional<std::size_t> winner;
  boost::system::error_code last_error;
  velmora::async::Notifier done;

  void close_all(std::optional<std::size_t> keep) {
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      if (keep && *keep == i) continue;
      boost::system::error_code ignored;
      if (sockets[i]) sockets[i]->close(ignored);
    }
  }
};

struct CloseOnExit {
  std::shared_ptr<Attempts> attempts;
  ~CloseOnExit() {
    if (attempts) attempts->close_all(attempts->winner);
  }
};

}  // namespace

asio::awaitable<TunnelResult<TunnelPtr>> TcpTunnelConnector::connect() {
  auto ex = co_await asio::this_coro::executor;
  SocketAddr target;
  if (resolved_) {
    target = *resolved_;
  } else {
    VELMORA_CO_TRY(target, co_await pick_url_socket_addr(url_, ip_version_));
  }
  if (bind_addrs_.empty()) {
    // The line names the bind list in its debug form, on this path always the empty one.
    velmora::log::event(Level::Info, kTarget, "connect tcp start, bind addrs: []",
                        {{"url", url_.to_string()}, {"addr", endpoint_text(target)}});
    // Made here rather than by the runtime's connect, so that it is close-on-exec from the start.
    boost::system::error_code oec;
    tcp::socket socket(ex);
    int fd = create_stream_socket(target.address().is_v6() ? AF_INET6 : AF_INET, oec);
    if (fd >= 0) {
      socket.assign(target.protocol(), fd, oec);
      if (oec) ::close(fd);
    }
    if (oec) co_return velmora::err(io_error(oec));
    auto [ec] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return velmora::err(io_error(ec));
    velmora::log::event(Level::Info, kTarget, "connect tcp succ",
                        {{"url", url_.to_string()}, {"addr", endpoint_text(target)}});
    co_return get_tunnel_with_tcp_stream(std::move(socket), url_);
  }

  auto attempts = std::make_shared<Attempts>();
  CloseOnExit guard{attempts};
  for (const auto& bind_addr : bind_addrs_) {
    velmora::log::event(Level::Info, kTarget, "bind addr",
                        {{"bind_addr", endpoint_text(bind_addr)}, {"addr", endpoint_text(target)}});
    boost::system::error_code ec;
    int fd = create_stream_socket(bind_addr.address().is_v6() ? AF_INET6 : AF_INET, ec);
    if (fd >= 0) {
      ec = setup_bound_socket(fd, bind_addr, interface_name_by_ip(bind_addr.address()), true);
      if (ec) ::close(fd);
    }
    if (ec) {
      velmora::log::event(Level::Error, kTarget, "bind addr fail",
                          {{"bind_addr", endpoint_text(bind_addr)},
                           {"addr", endpoint_text(target)},
                           {"error", io_debug(ec)}});
      continue;
    }
    set_tcp_nodelay(fd);
    auto socket = std::make_unique<tcp::socket>(ex);
    socket->assign(bind_addr.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    std::size_t index = attempts->sockets.size();
    attempts->sockets.push_back(std::move(socket));
    ++attempts->running;
    attempts->sockets[index]->async_connect(target, [attempts, index](const boost::system::error_code& cec) {
      --attempts->running;
      if (attempts->winner) return;
      if (cec) {
        attempts->last_error = cec;
      } else {
        attempts->winner = index;
      }
      attempts->done.notify_one();
    });
  }
  if (attempts->sockets.empty()) co_return velmora::err(shutdown_error());
  while (!attempts->winner && attempts->running > 0) co_await attempts->done.wait();
  if (!attempts->winner) co_return velmora::err(io_error(attempts->last_error));
  auto socket = std::move(*attempts->sockets[*attempts->winner]);
  co_return get_tunnel_with_tcp_stream(std::move(socket), url_);
}

}  // namespace tarnwick::tunnel
