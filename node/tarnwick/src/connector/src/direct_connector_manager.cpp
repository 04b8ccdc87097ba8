#include "tarnwick/connector/direct_connector_manager.hpp"

#include <boost/asio/this_coro.hpp>

#include "tarnwick/peers/peer_manager.hpp"
#include "velmora/async/task.hpp"

namespace tarnwick::connector {
namespace asio = boost::asio;

bool direct_connect_to_public_servers() { return true; }

bool route_wants_direct_link(const ::api::instance::Route& route, const ::common::FlagsInConfig& own,
                             bool recently_demanded, bool connect_to_public_servers) {
  if (!route.has_feature_flag()) {
    if (own.disable_p2p()) return false;
    return !own.lazy_p2p() || recently_demanded;
  }
  const auto& peer = route.feature_flag();
  if (!connect_to_public_servers && peer.is_public_server()) return false;
  if (own.disable_p2p() && !peer.need_p2p()) return false;
  if (peer.disable_p2p() && !own.need_p2p()) return false;
  if (!own.lazy_p2p()) return true;
  return peer.need_p2p() || recently_demanded;
}

asio::awaitable<std::vector<std::uint32_t>> collect_direct_connect_candidates(DirectCandidateSource& source,
                                                                              const global_ctx::GlobalCtx& global_ctx) {
  const bool public_servers = direct_connect_to_public_servers();
  const auto flags = global_ctx.get_flags();
  const auto now = global_ctx.clock().now();
  std::vector<std::uint32_t> out;
  for (const auto& route : co_await source.list_routes()) {
    // Only asked when lazy P2P could take the peer for its demand.
    const bool demanded = flags.lazy_p2p() && source.is_recent_unconnected_peer(route.peer_id(), now);
    if (route_wants_direct_link(route, flags, demanded, public_servers)) out.push_back(route.peer_id());
  }
  co_return out;
}

asio::awaitable<std::vector<std::uint32_t>> collect_peers_need_task(DirectConnectorData& data,
                                                                    DirectCandidateSource& source) {
  data.peer_blacklist->sweep();
  const std::uint32_t me = source.my_peer_id();
  auto candidates = co_await collect_direct_connect_candidates(source, *data.global_ctx);
  std::vector<std::uint32_t> out;
  for (std::uint32_t id : candidates) {
    if (id == me || source.has_directly_connected_conn(id) || data.peer_blacklist->contains(id)) continue;
    out.push_back(id);
  }
  co_return out;
}

asio::awaitable<std::vector<std::uint32_t>> DirectConnectLauncher::collect_task_keys(
    std::shared_ptr<DirectConnectorData> data) {
  auto keys = co_await collect_peers_need_task(*data, *source_);
  co_return keys;
}

asio::awaitable<peers::PeerTaskHandle> DirectConnectLauncher::start_task(std::shared_ptr<DirectConnectorData> data,
                                                                         std::uint32_t peer_id) {
  auto executor = co_await asio::this_coro::executor;
  co_return velmora::async::spawn(executor, do_try_direct_connect(std::move(data), peer_id), "do_try_direct_connect");
}

DirectConnectorManager::DirectConnectorManager(std::shared_ptr<global_ctx::GlobalCtx> global_ctx,
                                               std::shared_ptr<DirectConnectorPeers> peers,
                                               std::shared_ptr<DirectCandidateSource> source,
                                               std::shared_ptr<peers::P2pDemandSignal> demand)
    : data_(DirectConnectorData::create(global_ctx, std::move(peers))),
      tasks_(std::make_shared<DirectConnectLauncher>(std::move(source)), data_, std::move(demand),
             global_ctx->clock()) {}

}  // namespace tarnwick::connector
