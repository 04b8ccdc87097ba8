#include "tarnwick/peers/foreign_network_client.hpp"

#include "velmora/log/log.hpp"

namespace tarnwick::peers {

namespace {

constexpr std::string_view kLogTarget = "tarnwick::peers::foreign_network_client";

boost::asio::awaitable<void> clean_up_forever(std::weak_ptr<PeerMap> weak, velmora::async::Clock& clock) {
  for (;;) {
    co_await clock.sleep_until_next_tick(std::chrono::seconds(1));
    auto map = weak.lock();
    if (!map) co_return;
    map->clean_peer_without_conn();
  }
}

}  // namespace

ForeignNetworkClient::ForeignNetworkClient(PacketSender packet_sender, global_ctx::GlobalCtxPtr global_ctx,
                                           boost::asio::any_io_executor ex, std::uint32_t my_peer_id)
    : executor_(ex), clock_(global_ctx->clock()), peer_map_(std::make_shared<PeerMap>(std::move(packet_sender), std::move(global_ctx), ex, my_peer_id)) {}

ForeignNetworkClient::~ForeignNetworkClient() { cleanup_.cancel(); }

boost::asio::awaitable<CommonResult<void>> ForeignNetworkClient::add_new_peer_conn(PeerConnPtr conn) {
  const config::NetworkIdentity network = conn->get_network_identity();
  velmora::log::event(velmora::log::Level::Warn, kLogTarget, "add new peer conn in foreign network client",
                      {{"peer_conn", conn->debug_string()},
                       {"network", network.debug()}});
  co_return co_await peer_map_->add_new_peer_conn(std::move(conn));
}

boost::asio::awaitable<CommonResult<void>> ForeignNetworkClient::send_msg(tunnel::ZCPacket packet,
                                                                         std::uint32_t peer_id) {
  CommonResult<void> result = velmora::err(CommonError::RouteError{std::string("no next hop")});
  if (peer_map_->has_peer(peer_id)) result = co_await peer_map_->send_msg_directly(std::move(packet), peer_id);
  if (!result) {
    velmora::log::event(velmora::log::Level::Error, kLogTarget, "foreign network client send msg failed",
                        {{"ret", result.error().debug()},
                         {"peer_id", std::to_string(peer_id)},
                         {"next_hop", std::to_string(peer_id)}});
  } else if (velmora::log::level_enabled(velmora::log::Level::Info)) {
    velmora::log::event(velmora::log::Level::Info, kLogTarget, "foreign network client send msg success",
                        {{"peer_id", std::to_string(peer_id)}, {"next_hop", std::to_string(peer_id)}});
  }
  co_return result;
}

bool ForeignNetworkClient::has_peer(std::uint32_t peer_id) const { return peer_map_->has_peer(peer_id); }

void ForeignNetworkClient::run() {
  cleanup_.cancel();
  cleanup_ = velmora::async::spawn(executor_, clean_up_forever(peer_map_, clock_),
                                   "foreign network client clean-up");
}

}  // namespace tarnwick::peers
