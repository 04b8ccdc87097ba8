#pragma once
// One direct connection attempt to one listener address of a peer: up to four rounds (waits of about 1, 2 and
// 4 s between them, jittered), each a connector from the URL and a connect plus handshake limited to 3 s. A
// connection that reached another peer than expected is closed and counts as a failure ("Invalid Url: {addr}").
// After the fourth failed round the address is blacklisted for that peer for five minutes. Time runs on the
// context's clock.
//
// A round towards a udp listener with a public IPv4 host first takes the hole-punch path (udp_punch.hpp) and falls
// back to the plain connect when it fails; towards an IPv6 host the punch path is the round.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "peer_rpc.svc.hpp"
#include "tarnwick/connector/connector_factory.hpp"
#include "tarnwick/connector/tunnel_sink.hpp"
#include "velmora/async/clock.hpp"

namespace tarnwick::connector {

// The peer manager as the direct connector sees it.
class DirectPeerLink : public TunnelSink {
 public:
  virtual bool has_directly_connected_conn(std::uint32_t peer_id) = 0;
  // Runs the client handshake expecting `peer_id_hint` (the connection registers as a direct one).
  virtual boost::asio::awaitable<velmora::Result<std::pair<std::uint32_t, common::Uuid>, CommonError>>
  add_client_tunnel_with_hint(tunnel::TunnelPtr tunnel, std::optional<std::uint32_t> peer_id_hint) = 0;
  virtual boost::asio::awaitable<CommonResult<void>> close_peer_conn(std::uint32_t peer_id, common::Uuid conn_id) = 0;
};

// {listener URL text, peer id} -> expiry on the clock; safe for concurrent use.
class ListenerBlacklist {
 public:
  explicit ListenerBlacklist(velmora::async::Clock& clock) : clock_(clock) {}
  void insert(const std::string& addr, std::uint32_t peer_id, velmora::async::Duration ttl);
  bool contains(const std::string& addr, std::uint32_t peer_id);
  void sweep();

 private:
  velmora::async::Clock& clock_;
  std::mutex mutex_;
  std::map<std::pair<std::string, std::uint32_t>, velmora::async::MonoTime> entries_;
};

// The connect of a connector, holding the instance's namespace name while it runs (all the guard does here).
boost::asio::awaitable<CommonResult<tunnel::TunnelPtr>> connect_in_netns(const global_ctx::GlobalCtx& global_ctx,
                                                                        ConnectorPtr connector);

struct DirectAttemptContext {
  std::shared_ptr<global_ctx::GlobalCtx> global_ctx;
  std::shared_ptr<DirectPeerLink> peer_link;
  std::shared_ptr<ListenerBlacklist> listener_blacklist;
  // The peer's DirectConnectorRpc for punch requests; none: the punch paths ask nothing and only connect.
  std::function<std::shared_ptr<::peer_rpc::DirectConnectorRpc>(std::uint32_t)> punch_rpc;
};

boost::asio::awaitable<CommonResult<void>> connect_to_ip_once(DirectAttemptContext ctx, std::uint32_t dst_peer_id,
                                                              std::string addr);
boost::asio::awaitable<CommonResult<void>> try_connect_to_ip(DirectAttemptContext ctx, std::uint32_t dst_peer_id,
                                                             std::string addr);

}  // namespace tarnwick::connector
