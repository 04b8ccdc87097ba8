#pragma once
// The unix-socket tunnel kind (scheme unix, unix:///absolute/path): the same length-prefixed frames as TCP over
// a unix-domain stream socket, with a 4096-byte frame limit.

#include <optional>
#include <string>

#include <boost/asio/local/stream_protocol.hpp>

#include "tarnwick/tunnel/tunnel.hpp"

namespace tarnwick::tunnel {

class UnixTunnelListener final : public TunnelListener {
 public:
  // With `remove_on_drop`, dropping a listening listener deletes its socket file.
  UnixTunnelListener(Url url, bool remove_on_drop) : url_(std::move(url)), remove_on_drop_(remove_on_drop) {}
  ~UnixTunnelListener() override;
  // Binds a new socket at the URL's path (an existing file makes it fail) and listens with the largest backlog.
  asio::awaitable<VoidResult> listen() override;
  asio::awaitable<TunnelResult<TunnelPtr>> accept() override;
  Url local_url() const override { return url_; }
  TunnelConnCounterPtr get_conn_counter() const override { return std::make_shared<FakeTunnelConnCounter>(); }

 private:
  std::optional<asio::local::stream_protocol::acceptor> acceptor_;
  Url url_;
  bool remove_on_drop_;
};

class UnixTunnelConnector final : public TunnelConnector {
 public:
  explicit UnixTunnelConnector(Url url) : url_(std::move(url)) {}
  asio::awaitable<TunnelResult<TunnelPtr>> connect() override;
  Url remote_url() const override { return url_; }
  void set_bind_addrs(std::vector<SocketAddr>) override {}
  void set_ip_version(IpVersion) override {}

 private:
  Url url_;
};

// Opens the listening socket of `url` into `acceptor` (replacing and closing what it held).
boost::system::error_code bind_unix_listener(const asio::any_io_executor& ex,
                                             std::optional<asio::local::stream_protocol::acceptor>& acceptor,
                                             const Url& url);

}  // namespace tarnwick::tunnel
