#pragma once
// The peer center's RPC service "PeerCenterRpc" on both ends of a call, and the instance's query service.
//
// PeerCenterRpcHandler is the center's implementation over a PeerCenterServer; the framework's generated server
// (peer_rpc::PeerCenterRpcServer) checks the method index, decodes the request and encodes the answer around it.
// A PeerCenterRpcStub is the generated client bound to one (from, to, domain) of a running RPC client.
// PeerCenterQueryService answers from the copy of the global peer map a member last fetched.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "peer_rpc.svc.hpp"
#include "tarnwick/peer_center/server.hpp"
#include "tarnwick/rpc/client.hpp"
#include "tarnwick/rpc/service_registry.hpp"

namespace tarnwick::peer_center {

inline constexpr std::string_view kPeerCenterServiceName = "PeerCenterRpc";

class PeerCenterRpcHandler final : public peer_rpc::PeerCenterRpc {
 public:
  explicit PeerCenterRpcHandler(PeerCenterServer server) : server_(std::move(server)) {}

  proto::RpcTask<peer_rpc::ReportPeersResponse> report_peers(proto::BaseController controller,
                                                            peer_rpc::ReportPeersRequest request) override;
  proto::RpcTask<peer_rpc::GetGlobalPeerMapResponse> get_global_peer_map(
      proto::BaseController controller, peer_rpc::GetGlobalPeerMapRequest request) override;

  const PeerCenterServer& server() const { return server_; }

 private:
  PeerCenterServer server_;
};

// Registers a handler over `server` in `registry` under (domain, "PeerCenterRpc", "PeerCenterRpc"), replacing an
// earlier one.
void register_peer_center_service(rpc::ServiceRegistry& registry, PeerCenterServer server,
                                  const std::string& domain_name);

using PeerCenterRpcStub = peer_rpc::PeerCenterRpcClient;

// A stub calling the center `to_peer_id` in `domain_name` from `from_peer_id`.
std::shared_ptr<PeerCenterRpcStub> make_peer_center_stub(rpc::RpcClient& client, std::uint32_t from_peer_id,
                                                         std::uint32_t to_peer_id, const std::string& domain_name);

// The global peer map a member holds, shared between its peer center, its cost calculator and its query service.
using GlobalPeerMap = std::map<std::uint32_t, peer_rpc::PeerInfoForGlobalMap>;
// Readers and the one writer hold the lock only to copy or swap the map, never across a suspension.
struct HeldGlobalPeerMap {
  mutable std::shared_mutex lock;  // guards map
  GlobalPeerMap map;
};

// The instance's answer from its held copy: GetGlobalPeerMap always gives the whole map with the held digest;
// ReportPeers is "not implemented".
class PeerCenterQueryService final : public peer_rpc::PeerCenterRpc {
 public:
  PeerCenterQueryService(std::shared_ptr<HeldGlobalPeerMap> map, std::shared_ptr<std::atomic<std::uint64_t>> digest)
      : map_(std::move(map)), digest_(std::move(digest)) {}

  proto::RpcTask<peer_rpc::ReportPeersResponse> report_peers(proto::BaseController controller,
                                                            peer_rpc::ReportPeersRequest request) override;
  proto::RpcTask<peer_rpc::GetGlobalPeerMapResponse> get_global_peer_map(
      proto::BaseController controller, peer_rpc::GetGlobalPeerMapRequest request) override;

 private:
  std::shared_ptr<HeldGlobalPeerMap> map_;
  std::shared_ptr<std::atomic<std::uint64_t>> digest_;
};

}  // namespace tarnwick::peer_center
