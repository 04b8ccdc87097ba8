// The message conversions name ::common types as common::, so they come before the node headers.
#include "tarnwick/proto/conversions.hpp"
#include "tarnwick/peer_rpc_service/direct_connector_rpc.hpp"

#include <fmt/format.h>

#include "tarnwick/connector/connector_factory.hpp"
#include "tarnwick/tunnel/tunnel_error.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::peer_rpc_service {
namespace asio = boost::asio;
namespace {

using Level = velmora::log::Level;
constexpr std::string_view kTarget = "tarnwick::peers::peer_rpc_service";

asio::ip::address to_asio(const velmora::net::IpAddr& ip) {
  if (ip.is_v4()) return asio::ip::address_v4(std::get<velmora::net::Ipv4Addr>(ip.value).octets);
  return asio::ip::address_v6(std::get<velmora::net::Ipv6Addr>(ip.value).octets);
}

std::string endpoint_text(const asio::ip::udp::endpoint& e) {
  return e.address().is_v6() ? fmt::format("[{}]:{}", e.address().to_string(), e.port())
                             : fmt::format("{}:{}", e.address().to_string(), e.port());
}

// Targets a peer may not aim this node's listener at: nothing outside, or the overlay itself.
bool refused_target(const global_ctx::GlobalCtx& ctx, const asio::ip::address& ip) {
  if (ip.is_unspecified() || ip.is_loopback() || ip.is_multicast()) return true;
  if (ip.is_v4() && ip.to_v4() == asio::ip::address_v4::broadcast()) return true;
  if (ip.is_v6()) {
    auto v6 = ip.to_v6();
    if (v6.is_v4_mapped()) return refused_target(ctx, asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    if (connector::is_managed_ipv6(ctx, v6)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::uint8_t> punch_request_datagram(const asio::ip::udp::endpoint& target) {
  const bool v6 = target.address().is_v6();
  std::vector<std::uint8_t> out;
  auto put16 = [&](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  put16(target.port());  // the connection id field: the target port, little-endian u32
  put16(0);
  out.push_back(v6 ? 7 : 6);
  out.push_back(0);
  put16(v6 ? 18 : 6);
  if (v6) {
    auto bytes = target.address().to_v6().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    auto bytes = target.address().to_v4().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  put16(target.port());
  return out;
}

asio::awaitable<::peer_rpc::GetIpListResponse> CollectorIpSource::collect_local_ip_list() {
  auto collector = global_ctx_->get_ip_collector();
  co_return collector ? collector->collect_local_ip_list() : ::peer_rpc::GetIpListResponse{};
}

void register_direct_connector_rpc(rpc::ServiceRegistry& registry, std::shared_ptr<DirectConnectorRpcHandler> handler,
                                   const std::string& network_name) {
  registry.register_service(std::make_shared<::peer_rpc::DirectConnectorRpcServer>(std::move(handler)), network_name);
}

DirectConnectorRpcHandler::DirectConnectorRpcHandler(std::shared_ptr<global_ctx::GlobalCtx> global_ctx,
                                                     std::shared_ptr<LocalIpSource> ip_source, HolePunchLimits limits)
    : global_ctx_(std::move(global_ctx)), ip_source_(std::move(ip_source)), limits_(limits) {}

proto::RpcTask<::peer_rpc::GetIpListResponse> DirectConnectorRpcHandler::get_ip_list(proto::BaseController,
                                                                                    ::peer_rpc::GetIpListRequest) {
  ::peer_rpc::GetIpListResponse reply;
  if (ip_source_) reply = co_await ip_source_->collect_local_ip_list();
  reply.clear_listeners();
  for (const auto& url : global_ctx_->config().get_mapped_listeners()) reply.add_listeners()->set_url(url.as_str());
  for (const auto& url : global_ctx_->get_running_listeners()) reply.add_listeners()->set_url(url.as_str());
  auto* v6s = reply.mutable_interface_ipv6s();
  for (int i = v6s->size() - 1; i >= 0; --i) {
    auto addr = proto::to_address(v6s->Get(i));
    if (connector::is_managed_ipv6(*global_ctx_, asio::ip::address_v6(addr.octets))) v6s->DeleteSubrange(i, 1);
  }
  if (reply.has_public_ipv6() &&
      connector::is_managed_ipv6(*global_ctx_, asio::ip::address_v6(proto::to_address(reply.public_ipv6()).octets))) {
    reply.clear_public_ipv6();
  }
  std::string listeners;
  for (const auto& l : reply.listeners()) listeners += (listeners.empty() ? "" : ", ") + l.url();
  velmora::log::event(Level::Trace, kTarget,
                      fmt::format("get_ip_list: public_ipv4: {}, public_ipv6: {}, listeners: [{}]",
                                  reply.has_public_ipv4() ? velmora::net::to_string(proto::to_address(reply.public_ipv4())) : "None",
                                  reply.has_public_ipv6() ? velmora::net::to_string(proto::to_address(reply.public_ipv6())) : "None",
                                  listeners),
                      {});
  co_return reply;
}

bool DirectConnectorRpcHandler::admit(const asio::ip::address& target) {
  std::lock_guard lock(mutex_);
  auto now = global_ctx_->clock().now();
  auto& [start, count] = recent_[target];
  if (count == 0 || now - start >= limits_.window) {
    start = now;
    count = 0;
  }
  if (count >= limits_.requests_per_target) return false;
  ++count;
  // Forget targets whose window is long over, so the map stays small.
  if (recent_.size() > 1024) {
    std::erase_if(recent_, [&](const auto& e) { return now - e.second.first >= limits_.window; });
  }
  return true;
}

proto::RpcTask<::common::Void> DirectConnectorRpcHandler::send_udp_hole_punch_packet(
    proto::BaseController, ::peer_rpc::SendUdpHolePunchPacketRequest request) {
  if (!request.has_connector_addr()) co_return velmora::err(proto::RpcError::execution("connector_addr is required"));
  auto addr = proto::to_socket_addr(request.connector_addr());
  asio::ip::udp::endpoint target(to_asio(addr.ip), addr.port);
  auto listener_port = static_cast<std::uint16_t>(request.listener_port() & 0xffff);
  if (refused_target(*global_ctx_, target.address())) {
    co_return velmora::err(proto::RpcError::execution(fmt::format("invalid hole punch target {}", endpoint_text(target))));
  }
  if (!admit(target.address())) {
    co_return velmora::err(proto::RpcError::execution(
        fmt::format("too many hole punch requests toward {}", target.address().to_string())));
  }
  velmora::log::event(Level::Info, kTarget,
                      fmt::format("Sending udp hole punch packet to {} from listener port {}", endpoint_text(target),
                                  listener_port),
                      {});
  const bool v6 = target.address().is_v6();
  auto loopback = v6 ? asio::ip::address(asio::ip::address_v6::loopback()) : asio::ip::address(asio::ip::address_v4::loopback());
  auto datagram = punch_request_datagram(target);
  auto executor = co_await asio::this_coro::executor;
  for (int pass = 0; pass < 3; ++pass) {
    boost::system::error_code ec;
    {
      asio::ip::udp::socket socket(executor);
      socket.open(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
      if (!ec) socket.bind(asio::ip::udp::endpoint(loopback, 0), ec);
      if (!ec) socket.send_to(asio::buffer(datagram), asio::ip::udp::endpoint(loopback, listener_port), 0, ec);
    }
    if (ec) co_return velmora::err(proto::RpcError::tunnel(tunnel::io_error(ec).message()));
    co_await global_ctx_->clock().sleep_for(std::chrono::milliseconds(30));
  }
  co_return ::common::Void{};
}

}  // namespace tarnwick::peer_rpc_service
