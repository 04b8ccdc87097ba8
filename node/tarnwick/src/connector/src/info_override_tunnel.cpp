#include "tarnwick/connector/info_override_tunnel.hpp"

namespace tarnwick::connector {

tunnel::TunnelInfo override_info(const std::string& scheme, const tunnel::Url& remote,
                                 const std::optional<tunnel::TunnelInfo>& inner) {
  std::string type = scheme + "-" + (inner ? tunnel::tunnel_type(*inner) : std::string());
  std::optional<std::string> local = inner ? tunnel::local_addr(*inner) : std::nullopt;
  std::optional<std::string> resolved;
  if (inner) resolved = tunnel::resolved_remote_addr(*inner) ? tunnel::resolved_remote_addr(*inner) : tunnel::remote_addr(*inner);
  return tunnel::make_tunnel_info(std::move(type), std::move(local), remote.to_string(), std::move(resolved));
}

}  // namespace tarnwick::connector
