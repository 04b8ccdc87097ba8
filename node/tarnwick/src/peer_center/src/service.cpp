/*
 * Serves peer center calls from two kinds of state: the RPC handler passes them to a
 * PeerCenterServer, which takes in reports, while the query service answers from a held map and
 * digest. Registration puts a server behind the RPC binding under a domain name, and a stub
 * carries calls from one peer to another under such a name.
 */
#include "tarnwick/peer_center/service.hpp"

namespace tarnwick::peer_center {

proto::RpcTask<peer_rpc::ReportPeersResponse> PeerCenterRpcHandler::report_peers(
    proto::BaseController controller, peer_rpc::ReportPeersRequest request) {
  // A copy of the server for the length of the call: a replaced handler's calls finish on their own copy.
  PeerCenterServer server = server_;
  // The refresh comes first because report_peers limits a report by the known peer count it finds;
  // without it, a report naming a node that just joined could be refused.
  co_await server.refresh_known_peers_for(controller, request);
  co_return server.report_peers(controller, request);
}

proto::RpcTask<peer_rpc::GetGlobalPeerMapResponse> PeerCenterRpcHandler::get_global_peer_map(
    proto::BaseController controller, peer_rpc::GetGlobalPeerMapRequest request) {
  PeerCenterServer server = server_;
  co_return server.get_global_peer_map(controller, request);
}

void register_peer_center_service(rpc::ServiceRegistry& registry, PeerCenterServer server,
                                  const std::string& domain_name) {
  registry.register_service(
      std::make_shared<peer_rpc::PeerCenterRpcServer>(std::make_shared<PeerCenterRpcHandler>(std::move(server))),
      domain_name);
}

std::shared_ptr<PeerCenterRpcStub> make_peer_center_stub(rpc::RpcClient& client, std::uint32_t from_peer_id,
                                                         std::uint32_t to_peer_id, const std::string& domain_name) {
  auto scoped = std::make_shared<rpc::ScopedRpcClient>(client.scoped(from_peer_id, to_peer_id, domain_name));
  return std::make_shared<PeerCenterRpcStub>(std::move(scoped), domain_name);
}

proto::RpcTask<peer_rpc::ReportPeersResponse> PeerCenterQueryService::report_peers(proto::BaseController,
                                                                                  peer_rpc::ReportPeersRequest) {
  co_return velmora::err(proto::RpcError::execution("not implemented"));
}

proto::RpcTask<peer_rpc::GetGlobalPeerMapResponse> PeerCenterQueryService::get_global_peer_map(
    proto::BaseController, peer_rpc::GetGlobalPeerMapRequest) {
  peer_rpc::GetGlobalPeerMapResponse response;
  {
    // One shared lock covers both the copy and the digest, so no writer can change the map in
    // between. Nothing is awaited while it is held.
    std::shared_lock lock(map_->lock);
    for (const auto& [peer_id, info] : map_->map) (*response.mutable_global_peer_map())[peer_id] = info;
    response.set_digest(digest_->load());
  }
  co_return response;
}

}  // namespace tarnwick::peer_center
