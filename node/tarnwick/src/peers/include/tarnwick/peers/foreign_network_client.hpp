#pragma once
// The connections this node opened to public nodes of other networks, through which it reaches peers of its own
// network: a peer map of its own, its sending, and a clean-up task (every 1 s, first after 1 s) that removes its
// peers without connections until the peer map is gone.

#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tarnwick/peers/peer_map.hpp"
#include "tarnwick/peers/relay_peer_map.hpp"
#include "velmora/async/task.hpp"

namespace tarnwick::peers {

class ForeignNetworkClient final : public ForeignNetworkSender {
 public:
  ForeignNetworkClient(PacketSender packet_sender, global_ctx::GlobalCtxPtr global_ctx,
                       boost::asio::any_io_executor ex, std::uint32_t my_peer_id);
  ~ForeignNetworkClient() override;
  ForeignNetworkClient(const ForeignNetworkClient&) = delete;
  ForeignNetworkClient& operator=(const ForeignNetworkClient&) = delete;

  // Logs "add new peer conn in foreign network client" and adds the connection to the client's peer map.
  boost::asio::awaitable<CommonResult<void>> add_new_peer_conn(PeerConnPtr conn);
  // To a peer of the client's peer map; else RouteError "no next hop".
  boost::asio::awaitable<CommonResult<void>> send_msg(tunnel::ZCPacket packet, std::uint32_t peer_id) override;
  bool has_peer(std::uint32_t peer_id) const;
  const std::shared_ptr<PeerMap>& get_peer_map() const { return peer_map_; }
  // Starts the clean-up task (a second call replaces the first).
  void run();

 private:
  const boost::asio::any_io_executor executor_;
  velmora::async::Clock& clock_;
  std::shared_ptr<PeerMap> peer_map_;
  velmora::async::TaskHandle<void> cleanup_;
};
using ForeignNetworkClientPtr = std::shared_ptr<ForeignNetworkClient>;

}  // namespace tarnwick::peers
