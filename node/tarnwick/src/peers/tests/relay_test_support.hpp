#pragma once
// Two relay peer maps joined by a scripted wire: each node's next hop towards the other is a peer it reaches only
// through its foreign-network sender, which the wire implements. The wire records every packet, and delivers it
// (on a detached task, as a receive path would) to the other node unless told to hold or drop it.
#include "peer_test_support.hpp"

#include <deque>
#include <functional>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarnwick/peers/relay_peer_map.hpp"
#include "velmora/async/task.hpp"

namespace tarnwick::peers::peer_testing {

inline tunnel::ZCPacket copy_packet(const tunnel::ZCPacket& p) {
  return tunnel::ZCPacket(tunnel::ByteBuf::copy_from(p.inner().bytes()), p.kind());
}

inline tunnel::ZCPacket data_packet(std::uint32_t from, std::uint32_t to, std::string_view text,
                                    tunnel::PacketType type = tunnel::PacketType::TaRpc) {
  auto p = tunnel::ZCPacket::from_payload(text);
  p.fill_peer_manager_header(from, to, type);
  return p;
}

inline std::string payload_text(const tunnel::ZCPacket& p) {
  auto b = p.payload();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

struct RelayNode;

// What a node's receive path does with a packet addressed to it.
struct Received {
  std::vector<std::string> delivered;      // payloads in clear, in order
  std::vector<std::string> errors;         // decrypt / handshake failures
};

class Wire;

struct RelayNode {
  Node node;
  std::shared_ptr<PeerMap> map;
  std::shared_ptr<StaticRoute> route = std::make_shared<StaticRoute>();
  std::shared_ptr<RelayPeerMap> relay;
  std::optional<velmora::async::Receiver<tunnel::ZCPacket>> self_packets;
  Received received;

  std::uint32_t id() const { return node.spec.peer_id; }

  // The receive path of a packet for this node: relay handshakes, relay-protected packets, the rest in clear.
  boost::asio::awaitable<void> receive(tunnel::ZCPacket packet) {
    auto header = packet.peer_manager_header();
    if (!header) co_return;
    if (header->packet_type == 20 || header->packet_type == 21) {
      auto r = co_await relay->handle_handshake_as_responder(std::move(packet));
      if (!r) received.errors.push_back(r.error().message());
      co_return;
    }
    if ((header->flags & tunnel::FLAG_ENCRYPTED) != 0) {
      auto r = relay->decrypt_relay_packet(packet);
      if (!r) {
        received.errors.push_back(r.error().message());
        co_return;
      }
      if (!*r) {
        received.errors.push_back("not relay protected");
        co_return;
      }
    }
    received.delivered.push_back(payload_text(packet));
  }
};

class Wire final : public ForeignNetworkSender {
 public:
  enum class Mode { Deliver, Hold, Drop };

  Wire(boost::asio::io_context& io, std::uint32_t gateway) : io_(io), gateway_(gateway) {}
  void connect(RelayNode* a, RelayNode* b) { ends_ = {a, b}; }

  boost::asio::awaitable<CommonResult<void>> send_msg(tunnel::ZCPacket packet, std::uint32_t peer_id) override {
    EXPECT_EQ(peer_id, gateway_);
    auto header = packet.peer_manager_header();
    if (!header) co_return CommonResult<void>{};
    sent.push_back(copy_packet(packet));
    Mode m = mode_for ? mode_for(*header) : mode;
    if (m == Mode::Drop) co_return CommonResult<void>{};
    if (m == Mode::Hold) {
      held.push_back(std::move(packet));
      co_return CommonResult<void>{};
    }
    deliver(std::move(packet));
    co_return CommonResult<void>{};
  }

  void deliver(tunnel::ZCPacket packet) {
    auto header = packet.peer_manager_header();
    RelayNode* to = ends_.first->id() == header->to_peer_id ? ends_.first : ends_.second;
    // A receive path runs as a task of its own, after the sender has gone on.
    velmora::async::spawn_detached(
        io_.get_executor(),
        [](RelayNode* node, tunnel::ZCPacket p) -> boost::asio::awaitable<void> {
          co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
          co_await node->receive(std::move(p));
        }(to, std::move(packet)),
        "wire delivery");
  }
  void release_held() {
    std::deque<tunnel::ZCPacket> out;
    out.swap(held);
    for (auto& p : out) deliver(std::move(p));
  }
  // Packets sent so far from `from` of `type`.
  std::size_t count(std::uint32_t from, std::uint8_t type) const {
    std::size_t n = 0;
    for (const auto& p : sent) {
      auto h = p.peer_manager_header();
      if (h->from_peer_id == from && h->packet_type == type) ++n;
    }
    return n;
  }

  Mode mode = Mode::Deliver;
  std::function<Mode(const tunnel::PeerManagerHeader&)> mode_for;
  std::vector<tunnel::ZCPacket> sent;
  std::deque<tunnel::ZCPacket> held;

 private:
  boost::asio::io_context& io_;
  std::uint32_t gateway_;
  std::pair<RelayNode*, RelayNode*> ends_{};
};

inline peer_rpc::RoutePeerInfo route_info(std::uint32_t peer_id, std::string static_key, std::uint8_t inst = 0) {
  peer_rpc::RoutePeerInfo info;
  info.set_peer_id(peer_id);
  info.set_noise_static_pubkey(std::move(static_key));
  if (inst != 0) {
    info.mutable_inst_id()->set_part1(inst);
    info.mutable_inst_id()->set_part4(0x42);
  }
  return info;
}

// Nodes `a` and `c` of one network that reach each other through a next hop `gateway` known to neither peer map
// (so the foreign-network sender, the wire, carries the packets).
struct RelayPair {
  boost::asio::io_context io;
  velmora::async::Clock& clock;
  RelayNode a, c;
  std::shared_ptr<Wire> wire;

  RelayPair(velmora::async::Clock& clk, NodeSpec sa, NodeSpec sc, std::uint32_t gateway = 2,
            bool with_peer_infos = true)
      : clock(clk), wire(std::make_shared<Wire>(io, gateway)) {
    if (auto* manual = dynamic_cast<velmora::async::ManualClock*>(&clock)) {
      manual_ = manual;
      manual_->attach(io);
    }
    a.node = make_node(sa, clock);
    c.node = make_node(sc, clock);
    for (auto* n : {&a, &c}) {
      auto [tx, rx] = velmora::async::channel<tunnel::ZCPacket>(64);
      n->self_packets.emplace(std::move(rx));
      n->map = std::make_shared<PeerMap>(std::move(tx), n->node.ctx, io.get_executor(), n->id());
      n->map->add_route(n->route);
    }
    a.route->set_next_hop(c.id(), gateway);
    c.route->set_next_hop(a.id(), gateway);
    if (with_peer_infos) {
      a.route->set_peer_info(route_info(c.id(), key_text(c.node.keys.public_key()), 0x33));
      c.route->set_peer_info(route_info(a.id(), key_text(a.node.keys.public_key()), 0x11));
    }
    for (auto* n : {&a, &c}) {
      n->relay = RelayPeerMap::create(n->map, wire, n->node.ctx, n->id(), n->node.store, io.get_executor());
    }
    wire->connect(&a, &c);
  }

  CommonResult<void> send(RelayNode& from, const RelayNode& to, std::string_view text,
                          NextHopPolicy policy = NextHopPolicy::LeastHop) {
    return run_coro(io, from.relay->send_msg(data_packet(from.id(), to.id(), text), to.id(), policy),
                    {.after_done = velmora::testing::AfterDone::Stop});
  }
  ~RelayPair() {
    if (manual_) manual_->detach(io);
  }
  RelayPair(const RelayPair&) = delete;
  RelayPair& operator=(const RelayPair&) = delete;

  // Runs what is ready (deliveries, handshake steps) without moving the clock.
  void settle() {
    io.restart();
    for (int i = 0; i < 20; ++i) io.poll();
  }

 private:
  velmora::async::ManualClock* manual_ = nullptr;
};

}  // namespace tarnwick::peers::peer_testing
