#pragma once
// RPC for programs that are not nodes (the management portal): a listener of its own, one BidirectRpcManager per
// admitted client connection, an admission hook, and an accept loop that restarts itself after a failure. Its
// connections may be served by threads of its own (set_session_threads).

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tarnwick/rpc/bidirect.hpp"
#include "tarnwick/rpc/service_registry.hpp"
#include "velmora/async/semaphore.hpp"
#include "velmora/async/task.hpp"

namespace tarnwick::rpc {

class StandaloneClientHook {
 public:
  virtual ~StandaloneClientHook() = default;
  // The info to keep for the connection, or an error text that rejects it.
  virtual boost::asio::awaitable<velmora::Result<std::optional<::common::TunnelInfo>, std::string>> on_new_client(
      std::optional<::common::TunnelInfo> info) = 0;
  virtual boost::asio::awaitable<void> on_client_closed(std::optional<::common::TunnelInfo> info) = 0;
};

class StandaloneRpcServer {
 public:
  StandaloneRpcServer(std::unique_ptr<tunnel::TunnelListener> listener,
                      std::optional<std::chrono::milliseconds> receive_timeout,
                      std::shared_ptr<StandaloneClientHook> hook, boost::asio::any_io_executor ex,
                      velmora::async::Clock& clock = velmora::async::real_clock());
  ~StandaloneRpcServer();

  // The services offered to every client connection accepted after they were registered.
  ServiceRegistry& registry() { return *registry_; }
  // Takes the listener (once), listens, and on success starts the accept loop.
  boost::asio::awaitable<tunnel::VoidResult> serve();
  std::uint32_t live_clients() const { return live_clients_->load(); }
  // At most `n` admitted clients at once (set before serve()); the next one is accepted when one of them ends.
  void set_max_clients(std::size_t n) { max_clients_ = n; }
  // Serves the listener and the connections on `threads` threads of the server's own, each with its own scheduler
  // and poller; a connection (its socket, envelopes, compression, replies and its services' calls) stays on one of
  // them, taken in turn. Services must then be callable from any thread, and take what must stay on one executor
  // there themselves. Set before serve(); the threads end with the server.
  void set_session_threads(std::size_t threads);

 private:
  std::optional<std::size_t> max_clients_;
  boost::asio::any_io_executor ex_;
  velmora::async::Clock* clock_;
  std::unique_ptr<tunnel::TunnelListener> listener_;
  std::optional<std::chrono::milliseconds> receive_timeout_;
  std::shared_ptr<ServiceRegistry> registry_ = std::make_shared<ServiceRegistry>();
  std::shared_ptr<std::atomic<std::uint32_t>> live_clients_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<StandaloneClientHook> hook_;
  // With session threads: their schedulers (the first one also listens and accepts), kept busy until the end.
  std::vector<std::unique_ptr<boost::asio::io_context>> sessions_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> session_work_;
  std::vector<std::thread> session_threads_;
  std::unique_ptr<velmora::async::ReapedTaskSet> tasks_;
};

}  // namespace tarnwick::rpc
