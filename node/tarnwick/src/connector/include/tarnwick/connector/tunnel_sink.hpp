#pragma once
// What receives the tunnels the connectors open, and tells which configured URLs still have a live connection.
// In the instance this is the peer manager (its add_client_tunnel, its peer table, then its foreign-network
// client's); tests give a sink of their own.

#include <cstdint>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tarnwick/common/error_enums.hpp"
#include "tarnwick/common/uuid.hpp"
#include "tarnwick/tunnel/tunnel.hpp"

namespace tarnwick::connector {

class TunnelSink {
 public:
  virtual ~TunnelSink() = default;
  // Runs the handshake over a tunnel this node opened: the remote peer id and the new connection's id.
  virtual boost::asio::awaitable<velmora::Result<std::pair<std::uint32_t, common::Uuid>, common::CommonError>>
  add_client_tunnel(tunnel::TunnelPtr tunnel, bool is_directly_connected) = 0;
  // True while a connection made from `url_text` is alive.
  virtual bool has_live_connection_from(const std::string& url_text) = 0;
};

}  // namespace tarnwick::connector
