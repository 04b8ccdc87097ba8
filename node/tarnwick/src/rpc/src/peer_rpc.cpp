#include "tarnwick/rpc/peer_rpc.hpp"

#include "tarnwick/tunnel/ring.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::rpc {

using velmora::log::Level;

namespace {

constexpr std::string_view kTarget = "tarnwick::peers::peer_rpc";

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

  tasks_.spawn(
      [](std::shared_ptr<PeerRpcTransport> transport, tunnel::SinkPtr ring) -> boost::asio::awaitable<void> {
        for (;;) {
          auto received = co_await transport->recv();
          if (!received) co_return;
          auto r = co_await ring->wait_ready();
          if (r) r = ring->push(std::move(received).value());
          if (r) r = co_await ring->flush();
          if (!r) {
            velmora::log::event(Level::Error, kTarget,
                                "send to rpc tspt error: " + tunnel::debug_string(r.error()));
          }
        }
      }(transport_, std::move(sink)),
      "peer rpc receive");
}

}  // namespace tarnwick::rpc
