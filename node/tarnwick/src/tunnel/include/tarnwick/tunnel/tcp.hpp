#pragma once
// The TCP tunnel kind (scheme tcp): a plain TCP byte stream of length-prefixed frames (framed.hpp).

#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "tarnwick/tunnel/tunnel.hpp"

namespace tarnwick::tunnel {

class TcpTunnelListener final : public TunnelListener {
 public:
  explicit TcpTunnelListener(Url url) : url_(std::move(url)) {}
  // Resolves the URL, binds (interface of the address, IPv6-only) and listens; the URL's port becomes the bound
  // port. Must run on the executor that will accept.
  asio::awaitable<VoidResult> listen() override;
  // Only after listen succeeded. Retryable accept errors (refused, reset, aborted, not connected) are logged
  // and waited through; any other ends accept with IOError.
  asio::awaitable<TunnelResult<TunnelPtr>> accept() override;
  asio::awaitable<TunnelResult<TunnelPtr>> accept_on(const asio::any_io_executor& ex) override;
  Url local_url() const override { return url_; }
  TunnelConnCounterPtr get_conn_counter() const override { return std::make_shared<FakeTunnelConnCounter>(); }

 private:
  asio::awaitable<TunnelResult<TunnelPtr>> accept_socket(std::optional<asio::any_io_executor> ex);

  std::optional<asio::ip::tcp::acceptor> acceptor_;
  Url url_;
};

class TcpTunnelConnector final : public TunnelConnector {
 public:
  explicit TcpTunnelConnector(Url url) : url_(std::move(url)) {}
  // Dials the resolved (or stored) target; with bind addresses, from all of them at once, first success wins.
  asio::awaitable<TunnelResult<TunnelPtr>> connect() override;
  Url remote_url() const override { return url_; }
  void set_bind_addrs(std::vector<SocketAddr> addrs) override { bind_addrs_ = std::move(addrs); }
  void set_ip_version(IpVersion version) override { ip_version_ = version; }
  void set_resolved_addr(SocketAddr addr) override { resolved_ = addr; }

 private:
  Url url_;
  std::vector<SocketAddr> bind_addrs_;
  std::optional<SocketAddr> resolved_;
  IpVersion ip_version_ = IpVersion::Both;
};

// Wraps a connected socket as a tunnel whose remote_addr is `remote_url` as written.
TunnelResult<TunnelPtr> get_tunnel_with_tcp_stream(asio::ip::tcp::socket socket, const Url& remote_url);

// Logs a failed accept of a stream listener under `target` (a warning either way) and tells whether the loop
// waits for the next connection (connection refused, reset, aborted or not connected) or ends with the error.
bool log_accept_error(std::string_view target, const boost::system::error_code& ec);

}  // namespace tarnwick::tunnel
