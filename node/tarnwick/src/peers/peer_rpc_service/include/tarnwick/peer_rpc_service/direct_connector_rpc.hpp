#pragma once
// The peer RPC service DirectConnectorRpc of an instance: where this node can be reached directly (its
// addresses and listener URLs), and hole-punch requests to its own UDP listener toward an address the caller
// names (three punch request datagrams to the listener on loopback, 30 ms apart).
//
// Callers are peers, so a punch target is checked first: loopback, unspecified, multicast and broadcast targets
// and the node's own overlay addresses are refused ("invalid hole punch target {}"), and requests toward one
// target address are rate-limited.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "peer_rpc.svc.hpp"
#include "tarnwick/global_ctx/global_ctx.hpp"
#include "tarnwick/rpc/service_registry.hpp"

namespace tarnwick::peer_rpc_service {

// Where the node's addresses come from: the instance's IP collector (STUN-discovered public addresses and the
// interfaces' addresses). Without one, the reply holds listeners only.
class LocalIpSource {
 public:
  virtual ~LocalIpSource() = default;
  virtual boost::asio::awaitable<::peer_rpc::GetIpListResponse> collect_local_ip_list() = 0;
};

class DirectConnectorRpcHandler;

// The instance's own collectors: the interfaces' addresses (read in the calling thread's network namespace) and
// the last public IPv4 and IPv6 address of the STUN collector's list.
class CollectorIpSource final : public LocalIpSource {
 public:
  explicit CollectorIpSource(std::shared_ptr<global_ctx::GlobalCtx> global_ctx) : global_ctx_(std::move(global_ctx)) {}
  boost::asio::awaitable<::peer_rpc::GetIpListResponse> collect_local_ip_list() override;

 private:
  std::shared_ptr<global_ctx::GlobalCtx> global_ctx_;
};

// Registers the service under the instance's network name on the peer RPC registry.
void register_direct_connector_rpc(rpc::ServiceRegistry& registry, std::shared_ptr<DirectConnectorRpcHandler> handler,
                                   const std::string& network_name);

struct HolePunchLimits {
  // Requests toward one target address per window; more are refused until the window has passed.
  std::uint32_t requests_per_target = 4;
  std::chrono::milliseconds window{1000};
};

// The punch request datagram: the UDP tunnel header {port, 6 or 7, 0, 6 or 18}, the address, the port.
std::vector<std::uint8_t> punch_request_datagram(const boost::asio::ip::udp::endpoint& target);

class DirectConnectorRpcHandler final : public ::peer_rpc::DirectConnectorRpc {
 public:
  explicit DirectConnectorRpcHandler(std::shared_ptr<global_ctx::GlobalCtx> global_ctx,
                                     std::shared_ptr<LocalIpSource> ip_source = nullptr, HolePunchLimits limits = {});

  proto::RpcTask<::peer_rpc::GetIpListResponse> get_ip_list(proto::BaseController controller,
                                                            ::peer_rpc::GetIpListRequest request) override;
  proto::RpcTask<::common::Void> send_udp_hole_punch_packet(proto::BaseController controller,
                                                            ::peer_rpc::SendUdpHolePunchPacketRequest request) override;

 private:
  bool admit(const boost::asio::ip::address& target);

  std::shared_ptr<global_ctx::GlobalCtx> global_ctx_;
  std::shared_ptr<LocalIpSource> ip_source_;
  HolePunchLimits limits_;
  std::mutex mutex_;
  std::map<boost::asio::ip::address, std::pair<velmora::async::MonoTime, std::uint32_t>> recent_;
};

}  // namespace tarnwick::peer_rpc_service
