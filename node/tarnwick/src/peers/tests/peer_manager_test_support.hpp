#pragma once
// Peer managers of the tests: each node a configuration, context and manager of its own on one io_context,
// joined over in-process ring tunnels (client side on one, server side on the other, both at once).

#include <gtest/gtest.h>

#include "peer_test_support.hpp"
#include "tarnwick/peers/peer_manager.hpp"
#include "tarnwick/peers/peer_manager_rpc_transport.hpp"
#include "velmora/testing/oracle.hpp"
#include "tarnwick/tunnel/encrypt/encryptor.hpp"

namespace tarnwick::peers::pm_testing {

using peer_testing::Node;
using peer_testing::NodeSpec;
using velmora::testing::run_coro;
using boost::asio::awaitable;

inline const auto kStop = velmora::testing::RunOptions{.limit = std::chrono::seconds(20),
                                                         .after_done = velmora::testing::AfterDone::Stop};

struct ManagedNode {
  Node node;
  PeerManagerPtr pm;
  std::optional<velmora::async::Receiver<tunnel::ZCPacket>> nic;
  std::shared_ptr<StaticNetworkRoute> route;
};

struct ManagedSpec {
  NodeSpec node;
  std::optional<std::string> ipv4;  // "10.0.0.1/24"
  bool with_route = true;
  // Installed instead of the static route when set (ManagedNode::route then stays empty).
  NetworkRoutePtr own_route;
  bool encrypt = false;  // network cipher (AES-GCM) instead of the null cipher
  ::common::CompressionAlgoPb compression = ::common::CompressionAlgoPb::None;
  std::function<void(::common::FlagsInConfig&)> flags;
  // Inbound filters added before run (they come last in the walk).
  std::vector<PeerPacketFilterPtr> early_filters;
};

inline std::shared_ptr<const tunnel::Encryptor> test_cipher() {
  std::array<std::uint8_t, 16> k16{};
  std::array<std::uint8_t, 32> k32{};
  for (std::size_t i = 0; i < 16; ++i) k16[i] = static_cast<std::uint8_t>(i + 1);
  for (std::size_t i = 0; i < 32; ++i) k32[i] = static_cast<std::uint8_t>(i + 7);
  return tunnel::create_encryptor("aes-gcm", k16, k32);
}

inline ManagedNode make_managed(boost::asio::io_context& io, ManagedSpec spec,
                                velmora::async::Clock& clock = velmora::async::real_clock()) {
  ManagedNode m;
  m.node = peer_testing::make_node(spec.node, clock);
  if (spec.ipv4) {
    auto inet = velmora::net::parse_ipv4_inet(*spec.ipv4);
    EXPECT_TRUE(inet);
    m.node.config->set_ipv4(inet.value());
  }
  auto flags = m.node.ctx->get_flags();
  flags.set_data_compress_algo(spec.compression);
  if (spec.flags) spec.flags(flags);
  m.node.ctx->set_flags(flags);
  m.node.config->set_flags(flags);
  auto [tx, rx] = PeerManager::make_nic_channel(64);
  m.nic.emplace(std::move(rx));
  PeerManager::Options options;
  options.my_peer_id = spec.node.peer_id;
  if (spec.encrypt) options.encryptor = test_cipher();
  if (spec.own_route) {
    options.route_factory = [route = spec.own_route](std::uint32_t, global_ctx::GlobalCtxPtr,
                                                     std::shared_ptr<rpc::PeerRpcManager>) { return route; };
  } else if (spec.with_route) {
    m.route = std::make_shared<StaticNetworkRoute>();
    auto route = m.route;
    options.route_factory = [route](std::uint32_t, global_ctx::GlobalCtxPtr, std::shared_ptr<rpc::PeerRpcManager>) {
      return route;
    };
  }
  auto created = PeerManager::create(m.node.ctx, std::move(tx), io.get_executor(), std::move(options));
  EXPECT_TRUE(created) << (created ? "" : created.error().message());
  m.pm = created.value();
  for (auto& f : spec.early_filters) run_coro(io, m.pm->add_packet_process_pipeline(f), kStop);
  run_coro(io, m.pm->run(), kStop);
  return m;
}

using ConnectOutcome = std::pair<CommonResult<std::pair<std::uint32_t, PeerConnId>>, CommonResult<void>>;

// `client` dials `server` over a fresh ring pair.
inline ConnectOutcome connect(boost::asio::io_context& io, ManagedNode& client, ManagedNode& server,
                              tunnel::TunnelPtr server_end = nullptr, tunnel::TunnelPtr client_end = nullptr) {
  if (!server_end) {
    auto [a, b] = tunnel::create_ring_tunnel_pair();
    client_end = std::move(a);
    server_end = std::move(b);
  }
  auto dial = [](PeerManagerPtr pm, tunnel::TunnelPtr t) -> awaitable<CommonResult<std::pair<std::uint32_t, PeerConnId>>> {
    co_return co_await pm->add_client_tunnel(std::move(t), true);
  };
  auto accept = [](PeerManagerPtr pm, tunnel::TunnelPtr t) -> awaitable<CommonResult<void>> {
    co_return co_await pm->add_tunnel_as_server(std::move(t), true);
  };
  auto [c, s] = run_coro(io, velmora::async::join(dial(client.pm, std::move(client_end)),
                                                  accept(server.pm, std::move(server_end))),
                         kStop);
  return {std::move(c), std::move(s)};
}

// An IP-looking payload from `src` to `dst` (IPv4, protocol 253 "experimental"), `size` bytes long.
inline std::vector<std::uint8_t> ipv4_payload(std::string_view src, std::string_view dst, std::size_t size = 64,
                                              std::uint8_t fill = 0x5a) {
  std::vector<std::uint8_t> p(std::max<std::size_t>(size, 20), fill);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 253;
  auto s = boost::asio::ip::make_address_v4(std::string(src)).to_bytes();
  auto d = boost::asio::ip::make_address_v4(std::string(dst)).to_bytes();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  return p;
}

inline awaitable<std::optional<tunnel::ZCPacket>> recv_within(velmora::async::Receiver<tunnel::ZCPacket>& rx,
                                                              std::chrono::milliseconds limit) {
  auto got = co_await velmora::async::timeout(velmora::async::real_clock(), limit, rx.recv());
  if (!got || !*got) co_return std::nullopt;
  co_return std::move(**got);
}

inline std::vector<std::uint8_t> payload_of(const tunnel::ZCPacket& p) {
  auto s = p.payload();
  return {s.begin(), s.end()};
}

// Consumes every packet it is offered into a channel (an inbound filter at the end of a pipeline).
class CaptureFilter final : public PeerPacketFilter {
 public:
  CaptureFilter() {
    auto [tx, rx] = velmora::async::channel<tunnel::ZCPacket>(256);
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }
  std::function<bool(const tunnel::PeerManagerHeader&)> accept = [](const tunnel::PeerManagerHeader&) { return true; };
  awaitable<std::optional<tunnel::ZCPacket>> try_process_packet_from_peer(tunnel::ZCPacket packet) override {
    auto h = packet.peer_manager_header();
    if (!h || !accept(*h)) co_return std::optional<tunnel::ZCPacket>(std::move(packet));
    (void)tx_->try_send(std::move(packet));
    co_return std::nullopt;
  }
  velmora::async::Receiver<tunnel::ZCPacket>& received() { return *rx_; }

 private:
  std::optional<velmora::async::Sender<tunnel::ZCPacket>> tx_;
  std::optional<velmora::async::Receiver<tunnel::ZCPacket>> rx_;
};

inline std::string result_text(const CommonResult<void>& r) { return r ? std::string("ok") : r.error().message(); }

}  // namespace tarnwick::peers::pm_testing
