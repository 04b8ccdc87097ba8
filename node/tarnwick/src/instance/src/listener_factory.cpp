#include "tarnwick/instance/listener_factory.hpp"

#include "tarnwick/tunnel/tcp.hpp"
#include "tarnwick/tunnel/udp_listener.hpp"
#include "tarnwick/tunnel/unix.hpp"

namespace tarnwick::instance {

velmora::Result<std::unique_ptr<tunnel::TunnelListener>, common::CommonError> create_listener_by_url(
    const tunnel::Url& url, const global_ctx::GlobalCtxPtr& global_ctx) {
  const std::string& scheme = url.scheme();
  if (scheme == "tcp") return std::unique_ptr<tunnel::TunnelListener>(std::make_unique<tunnel::TcpTunnelListener>(url));
  if (scheme == "udp") {
    return std::unique_ptr<tunnel::TunnelListener>(
        std::make_unique<tunnel::UdpTunnelListener>(url, global_ctx->clock()));
  }
  if (scheme == "unix") {
    return std::unique_ptr<tunnel::TunnelListener>(std::make_unique<tunnel::UnixTunnelListener>(url, true));
  }
  return velmora::err(common::CommonError::InvalidUrl{url.to_string()});
}

}  // namespace tarnwick::instance
