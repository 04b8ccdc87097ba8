#pragma once
// One RPC client plus one RPC server over one tunnel: the outbound dispatcher moves what either wants sent into
// the tunnel, the inbound pump hands each packet read from the tunnel to the server (type 8) or the client
// (type 9).

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "tarnwick/rpc/client.hpp"
#include "tarnwick/rpc/server.hpp"
#include "velmora/async/task.hpp"

namespace tarnwick::rpc {

// The inbound pump's step, for a transport that reads its own packets instead of writing them into the tunnel:
// hands one packet to the server's intake (type 8) or the client's (type 9) in the caller's task (no queue, no task
// switch); other types are ignored, a packet without a peer header is logged and dropped. False once that side is
// shut down (its manager is going). Such a transport sets no receive timeout: the pump never sees its packets.
bool deliver_rpc_packet(tunnel::ZCPacket packet, PacketIntake& to_server, PacketIntake& to_client);

class BidirectRpcManager {
 public:
  explicit BidirectRpcManager(boost::asio::any_io_executor ex,
                              velmora::async::Clock& clock = velmora::async::real_clock());
  ~BidirectRpcManager();
  BidirectRpcManager(const BidirectRpcManager&) = delete;
  BidirectRpcManager& operator=(const BidirectRpcManager&) = delete;

  // The longest silence allowed between two inbound packets; set before run_with_tunnel.
  void set_receive_timeout(std::optional<std::chrono::milliseconds> timeout) { receive_timeout_ = timeout; }
  // Starts the client, the server and the two tasks over `tunnel`; at most once per manager.
  void run_with_tunnel(tunnel::TunnelPtr tunnel);
  // Waits until one of the two tasks ends, then cancels the other; returns at once when never run or already
  // waited.
  boost::asio::awaitable<void> wait();

  RpcClient& client() { return client_; }
  RpcServer& server() { return server_; }
  bool running() const { return running_->load(std::memory_order_relaxed); }
  std::optional<RpcError> last_error() const;

 private:
  boost::asio::any_io_executor ex_;
  velmora::async::Clock* clock_;
  std::mutex tunnel_mutex_;
  tunnel::TunnelPtr tunnel_;
  std::mutex tasks_mutex_;
  std::unique_ptr<velmora::async::TaskSet<void>> tasks_;
  RpcServer server_;
  RpcClient client_;
  struct LastError {
    std::mutex error_mutex;
    std::optional<RpcError> error;
    void set(RpcError e) {
      std::lock_guard lock(error_mutex);
      error = std::move(e);
    }
  };
  std::shared_ptr<LastError> last_error_ = std::make_shared<LastError>();
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::chrono::milliseconds> receive_timeout_;
};

}  // namespace tarnwick::rpc
