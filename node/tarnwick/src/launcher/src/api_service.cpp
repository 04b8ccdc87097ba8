#include "tarnwick/launcher/api_service.hpp"

#include <cctype>

#include "tarnwick/common/error_constructors.hpp"
#include "tarnwick/config/config_export.hpp"

namespace tarnwick::launcher {
namespace {

proto::RpcError unavailable(const common::Error& error) { return proto::RpcError::execution(error.message()); }

::common::SocketAddr socket_message(const velmora::net::SocketAddr& addr) {
  ::common::SocketAddr out;
  out.set_port(addr.port);
  if (addr.ip.is_v4()) {
    out.mutable_ipv4()->set_addr(addr.ip.v4().to_u32());
  } else {
    const auto& o = addr.ip.v6().octets;
    auto part = [&](int i) {
      return (std::uint32_t{o[i]} << 24) | (std::uint32_t{o[i + 1]} << 16) | (std::uint32_t{o[i + 2]} << 8) | o[i + 3];
    };
    auto* v6 = out.mutable_ipv6();
    v6->set_part1(part(0));
    v6->set_part2(part(4));
    v6->set_part3(part(8));
    v6->set_part4(part(12));
  }
  return out;
}

// A forward's protocol text is kept as it was written ("UDP" from a request stays "UDP"); it names UDP in any case.
::common::SocketType socket_type_of(std::string_view proto) {
  std::string lower(proto);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "udp" ? ::common::SocketType::UDP : ::common::SocketType::TCP;
}

}  // namespace

proto::RpcTask<::api::instance::ListPortForwardResponse> PortForwardService::list_port_forward(
    proto::BaseController, ::api::instance::ListPortForwardRequest) {
  auto ctx = ctx_.lock();
  if (!ctx) co_return velmora::err(unavailable(common::global_ctx_unavailable_error()));
  ::api::instance::ListPortForwardResponse response;
  for (const auto& forward : ctx->config().get_port_forwards()) {
    auto* cfg = response.add_cfgs();
    *cfg->mutable_bind_addr() = socket_message(forward.bind_addr);
    *cfg->mutable_dst_addr() = socket_message(forward.dst_addr);
    cfg->set_socket_type(socket_type_of(forward.proto));
  }
  co_return response;
}

proto::RpcTask<::api::instance::ListMappedListenerResponse> MappedListenerService::list_mapped_listener(
    proto::BaseController, ::api::instance::ListMappedListenerRequest) {
  auto ctx = ctx_.lock();
  if (!ctx) co_return velmora::err(unavailable(common::global_ctx_unavailable_error()));
  ::api::instance::ListMappedListenerResponse response;
  for (const auto& url : ctx->config().get_mapped_listeners()) {
    response.add_mappedlisteners()->mutable_url()->set_url(url.as_str());
  }
  co_return response;
}

proto::RpcTask<::api::instance::GetVpnPortalInfoResponse> VpnPortalService::get_vpn_portal_info(
    proto::BaseController, ::api::instance::GetVpnPortalInfoRequest) {
  auto portal = portal_.lock();
  if (!portal) co_return velmora::err(proto::RpcError::execution("vpn portal not available"));
  auto manager = peer_manager_.lock();
  if (!manager) {
    portal.reset();
    co_return velmora::err(proto::RpcError::execution("peer manager not available"));
  }
  ::api::instance::GetVpnPortalInfoResponse response;
  auto* info = response.mutable_vpn_portal_info();
  info->set_vpn_type(portal->name());
  info->set_client_config(co_await portal->client_config(std::move(manager)));
  for (auto& client : co_await portal->list_clients()) info->add_connected_clients(std::move(client));
  co_return response;
}

proto::RpcTask<::api::config::PatchConfigResponse> ConfigService::patch_config(
    proto::BaseController, ::api::config::PatchConfigRequest request) {
  auto patched = co_await patcher_->patch_config(request);
  if (!patched) co_return velmora::err(unavailable(patched.error()));
  co_return ::api::config::PatchConfigResponse{};
}

proto::RpcTask<::api::config::GetConfigResponse> ConfigService::get_config(proto::BaseController,
                                                                          ::api::config::GetConfigRequest) {
  auto ctx = ctx_.lock();
  if (!ctx) co_return velmora::err(unavailable(common::global_ctx_unavailable_error()));
  ::api::config::GetConfigResponse response;
  *response.mutable_config() = config::config_to_network_config(ctx->config());
  co_return response;
}

}  // namespace tarnwick::launcher
