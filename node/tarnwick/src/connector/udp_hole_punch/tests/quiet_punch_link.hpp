#pragma once

// A punch link for tests: this node is peer 1 with no peers, no routes and no connections; tunnels handed to it are
// taken and dropped, and the peer RPC is the one given (none by default). Tests override what they need.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "tarnwick/udp_hole_punch/punch_peer_link.hpp"

namespace tarnwick::udp_hole_punch::testing {

class QuietPunchLink : public PunchPeerLink {
 public:
  explicit QuietPunchLink(std::shared_ptr<global_ctx::GlobalCtx> ctx,
                          std::shared_ptr<::peer_rpc::UdpHolePunchRpc> rpc = nullptr)
      : ctx_(std::move(ctx)), rpc_(std::move(rpc)) {}
  std::shared_ptr<global_ctx::GlobalCtx> global_ctx() override { return ctx_; }
  std::uint32_t my_peer_id() override { return 1; }
  boost::asio::awaitable<Outcome<void>> add_tunnel_as_server(tunnel::TunnelPtr) override { co_return Outcome<void>{}; }
  boost::asio::awaitable<Outcome<void>> add_client_tunnel(tunnel::TunnelPtr, std::uint32_t) override {
    co_return Outcome<void>{};
  }
  boost::asio::awaitable<std::vector<::api::instance::Route>> list_routes() override {
    co_return std::vector<::api::instance::Route>{};
  }
  bool has_peer(std::uint32_t) override { return false; }
  bool is_recent_unconnected_peer(std::uint32_t, velmora::async::MonoTime) override { return false; }
  std::shared_ptr<::peer_rpc::UdpHolePunchRpc> udp_hole_punch_rpc(std::uint32_t) override { return rpc_; }

 private:
  std::shared_ptr<global_ctx::GlobalCtx> ctx_;
  std::shared_ptr<::peer_rpc::UdpHolePunchRpc> rpc_;
};

}  // namespace tarnwick::udp_hole_punch::testing
