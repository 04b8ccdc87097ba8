#pragma once
// The one operation through which accepted tunnels enter the peer layer. The listener manager hands every tunnel
// its listeners accept to a TunnelHandler that it holds only weakly; the peer manager implements it (server side
// of the peer handshake, then admission).

#include <boost/asio/awaitable.hpp>

#include "tarnwick/common/error_enums.hpp"
#include "tarnwick/tunnel/tunnel.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::tunnel {

class TunnelHandler {
 public:
  virtual ~TunnelHandler() = default;
  // Takes ownership of `tunnel`. Success means the handler now keeps it; an error means the tunnel was refused
  // and dropped (the handler's CommonError says why). Runs on the caller's executor; may take as long as a
  // handshake takes.
  virtual asio::awaitable<velmora::Result<void, common::CommonError>> handle_tunnel(TunnelPtr tunnel) = 0;
};

}  // namespace tarnwick::tunnel
