#include "tarnwick/rpc/bidirect.hpp"

#include "velmora/async/channel.hpp"
#include "velmora/async/select.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::rpc {

using velmora::log::Level;

namespace {

constexpr std::string_view kTarget = "tarnwick::proto::rpc_impl::bidirect";

// What one of the two outbound streams yields: a packet, or the stream's end.
struct Outbound {
  bool from_server = false;
  std::optional<tunnel::ZCPacket> packet;
};

// Reads one stream into the dispatcher's one-slot queue. Errors are skipped, the end is announced once. A packet
// waits here until the dispatcher has room, so nothing is lost and neither stream can starve the other: the
// queue serves waiting senders in the order they started waiting.
boost::asio::awaitable<void> feed_outbound(tunnel::StreamPtr stream, bool from_server,
                                           velmora::async::Sender<Outbound> out) {
  // Each item is built as a named local before it is sent: g++ 12 mishandles temporaries that live inside a
  // co_await expression (their destructor can run on the moved-to storage).
  while (auto item = co_await stream->next()) {
    if (!*item) continue;
    Outbound next{from_server, std::move(*item).value()};
    auto sent = co_await out.send(std::move(next));
    if (!sent) co_return;
  }
  Outbound end{from_server, std::nullopt};
  (void)co_await out.send(std::move(end));
}

}  // namespace

BidirectRpcManager::BidirectRpcManager(boost::asio::any_io_executor ex, velmora::async::Clock& clock)
    : ex_(ex), clock_(&clock), server_(std::make_shared<ServiceRegistry>(), ex, clock), client_(ex, clock) {}

BidirectRpcManager::~BidirectRpcManager() {
  std::lock_guard lock(tasks_mutex_);
  tasks_.reset();
}

std::optional<RpcError> BidirectRpcManager::last_error() const {
  std::lock_guard lock(last_error_->error_mutex);
  return last_error_->error;
}

void BidirectRpcManager::run_with_tunnel(tunnel::TunnelPtr tunnel) {
  auto tasks = std::make_unique<velmora::async::TaskSet<void>>(ex_);
  client_.start();
  server_.start();
  running_->store(true, std::memory_order_relaxed);
  auto server_sink = server_.transport_sink();
  auto server_stream = server_.transport_stream();
  auto client_sink = client_.transport_sink();
  auto client_stream = client_.transport_stream();
  auto [tunnel_stream, tunnel_sink] = tunnel->split();
  {
    std::lock_guard lock(tunnel_mutex_);
    tunnel_ = std::move(tunnel);
  }

  // Outbound dispatcher.
  tasks->spawn(
      [](std::shared_ptr<std::atomic<bool>> running, tunnel::StreamPtr from_server, tunnel::StreamPtr from_client,
         tunnel::SinkPtr sink, std::shared_ptr<LastError> last_error) -> boost::asio::awaitable<void> {
        auto [tx, rx] = velmora::async::channel<Outbound>(1);
        auto ex = co_await boost::asio::this_coro::executor;
        velmora::async::TaskSet<void> feeders(ex);
        feeders.spawn(feed_outbound(std::move(from_server), true, tx), "rpc outbound from server");
        feeders.spawn(feed_outbound(std::move(from_client), false, std::move(tx)), "rpc outbound from client");
        int ended = 0;
        while (ended < 2) {
          auto next = co_await rx.recv();
          if (!next) break;
          if (!next->packet) {
            ++ended;
            continue;
          }
          if (velmora::log::level_enabled(Level::Trace)) {
            velmora::log::event(Level::Trace, kTarget,
                                next->from_server ? "recv rpc packet from server" : "recv rpc packet from client",
                                {{"packet", tunnel::debug_string(*next->packet)}});
          }
          auto r = co_await sink->wait_ready();
          if (r) r = sink->push(std::move(*next->packet));
          if (r) r = co_await sink->flush();
          if (!r) {
            velmora::log::event(Level::Error, kTarget, "send to peer failed",
                                {{"error", tunnel::debug_string(r.error())}});
            last_error->set(tunnel_rpc_error(r.error()));
          }
        }
        velmora::log::event(Level::Warn, kTarget, "rpc transport read aborted, exiting");
        running->store(false, std::memory_order_relaxed);
      }(running_, std::move(server_stream), std::move(client_stream), std::move(tunnel_sink), last_error_),
      "rpc outbound dispatcher");

  // Inbound pump.
  tasks->spawn(
      [](std::optional<std::chrono::milliseconds> receive_timeout, velmora::async::Clock* clock,
         std::shared_ptr<std::atomic<bool>> running, tunnel::StreamPtr stream, std::shared_ptr<LastError> last_error,
         tunnel::MpscTunnelSender to_server, tunnel::MpscTunnelSender to_client) -> boost::asio::awaitable<void> {
        for (;;) {
          tunnel::StreamItem item;
          if (receive_timeout) {
            auto limited = co_await velmora::async::timeout(*clock, *receive_timeout, stream->next());
            if (!limited) {
              last_error->set(timeout_rpc_error());
              break;
            }
            item = std::move(limited).value();
          } else {
            item = co_await stream->next();
          }
          if (!item) {
            velmora::log::event(Level::Warn, kTarget, "peer rpc transport read aborted, exiting");
            last_error->set(RpcError::shutdown());
            break;
          }
          if (!*item) {
            velmora::log::event(Level::Error, kTarget, "recv from peer failed",
                                {{"error", tunnel::debug_string(item->error())}});
            last_error->set(tunnel_rpc_error(item->error()));
            break;
          }
          tunnel::ZCPacket packet = std::move(*item).value();
          auto header = packet.peer_manager_header();
          if (!header) {
            velmora::log::event(Level::Error, kTarget, "peer manager header not found");
            continue;
          }
          tunnel::VoidResult handed;
          if (header->packet_type == static_cast<std::uint8_t>(tunnel::PacketType::RpcReq)) {
            handed = co_await to_server.send(std::move(packet));
          } else if (header->packet_type == static_cast<std::uint8_t>(tunnel::PacketType::RpcResp)) {
            handed = co_await to_client.send(std::move(packet));
          } else {
            continue;
          }
          if (!handed) break;  // that side is shut down: the manager is being torn down
        }
        running->store(false, std::memory_order_relaxed);
      }(receive_timeout_, clock_, running_, std::move(tunnel_stream), last_error_, std::move(server_sink),
                                                                                            std::move(client_sink)),
      "rpc inbound pump");

  std::lock_guard lock(tasks_mutex_);
  tasks_ = std::move(tasks);
}

boost::asio::awaitable<void> BidirectRpcManager::wait() {
  std::unique_ptr<velmora::async::TaskSet<void>> tasks;
  {
    std::lock_guard lock(tasks_mutex_);
    tasks = std::move(tasks_);
  }
  if (!tasks) co_return;
  (void)co_await tasks->join_next();
  tasks->cancel_all();
  while (co_await tasks->join_next()) {
  }
}

}  // namespace tarnwick::rpc
