#include "tarnwick/rpc/peer_rpc.hpp"

#include "tarnwick/rpc/packet.hpp"
#include "tarnwick/tunnel/ring.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::rpc {

using velmora::log::Level;

namespace {

constexpr std::string_view kTarget = "tarnwick::peers::peer_rpc";
constexpr std::string_view kBidirectTarget = "tarnwick::proto::rpc_impl::bidirect";

// One packet of the server (or of a call) to the transport, in the caller's task. Always taken: a failed send is
// logged as the send task logs it.
boost::asio::awaitable<bool> send_to_transport(std::shared_ptr<PeerRpcTransport> transport, bool from_server,
                                               tunnel::ZCPacket& packet) {
  auto header = packet.peer_manager_header();
  if (!header) co_return true;  // the server always writes one
  if (velmora::log::level_enabled(Level::Trace)) {
    velmora::log::event(Level::Trace, kBidirectTarget,
                        from_server ? "recv rpc packet from server" : "recv rpc packet from client",
                        {{"packet", rpc_frame_log_text(packet)}});
  }
  const std::uint32_t to = header->to_peer_id;
  auto sent = co_await transport->send(std::move(packet), to);
  if (!sent) velmora::log::event(Level::Error, kTarget, "send to rpc tspt error: " + sent.error().debug());
  co_return true;
}

}  // namespace

PeerRpcManager::PeerRpcManager(std::shared_ptr<PeerRpcTransport> transport, boost::asio::any_io_executor ex,
                               velmora::async::Clock& clock)
    : ex_(ex), transport_(std::move(transport)), tasks_(ex), bidirect_(ex, clock) {}

PeerRpcManager::~PeerRpcManager() {
  velmora::log::event(Level::Debug, kTarget,
                      "PeerRpcManager drop, my_peer_id: " + std::to_string(transport_->my_peer_id()));
  tasks_.cancel_all();
}

void PeerRpcManager::run() {
  auto [a, b] = tunnel::create_ring_tunnel_pair();
  bidirect_.run_with_tunnel(std::move(b));
  auto [stream, sink] = a->split();
  // The server's replies go to the transport in their request's task while nothing is queued before them,
  // skipping the ring and the send task below. The client's requests do the same only over a transport whose send
  // never waits: elsewhere they keep the ring, as a call must stay free to end at its deadline whatever the
  // transport does.
  bidirect_.server().set_transport_outlet([transport = transport_](tunnel::ZCPacket& packet) {
    return send_to_transport(transport, true, packet);
  });
  if (transport_->send_never_waits()) {
    bidirect_.client().set_transport_outlet([transport = transport_](tunnel::ZCPacket& packet) {
      return send_to_transport(transport, false, packet);
    });
  }

  tasks_.spawn(
      [](tunnel::StreamPtr ring, std::shared_ptr<PeerRpcTransport> transport) -> boost::asio::awaitable<void> {
        for (;;) {
          auto item = co_await ring->next();
          if (!item || !*item) co_return;
          tunnel::ZCPacket packet = std::move(*item).value();
          auto header = packet.peer_manager_header();
          if (!header) continue;  // the client and the server always write one
          auto sent = co_await transport->send(std::move(packet), header->to_peer_id);
          if (!sent) velmora::log::event(Level::Error, kTarget, "send to rpc tspt error: " + sent.error().debug());
        }
      }(std::move(stream), transport_),
      "peer rpc send");

  // Received packets go to the server or the client in this task, as the bidirectional manager's inbound pump
  // would take them from the ring: one task switch less per packet. The ring's own inbound half stays unused.
  tasks_.spawn(
      [](std::shared_ptr<PeerRpcTransport> transport, std::shared_ptr<PacketIntake> to_server,
         std::shared_ptr<PacketIntake> to_client,
         [[maybe_unused]] tunnel::SinkPtr ring) -> boost::asio::awaitable<void> {
        // `ring` stays open while this task runs: its closing would end the manager's inbound pump.
        for (;;) {
          auto received = co_await transport->recv();
          if (!received) co_return;
          if (!deliver_rpc_packet(std::move(received).value(), *to_server, *to_client)) co_return;
        }
      }(transport_, bidirect_.server().transport_intake(), bidirect_.client().transport_intake(), std::move(sink)),
      "peer rpc receive");
}

}  // namespace tarnwick::rpc
