#pragma once
// The node's link to its configuration server. The connection loop connects, probes over the plain link whether the
// server encrypts, and then runs a web session either over that plain link or over a fresh connection secured by
// the Noise exchange (security.hpp). Every failure is retried after 1 second; a session that ends is followed by a
// new connection at once. Nothing stops the loop but dropping the WebClient.
//
// Over the plain link no management service is served until the loop keeps that link (the server offers no
// encryption and secure mode is not required): a probe's connection never lets the server drive the node. Under
// secure mode no management call is ever answered over a plain link.
//
// Threads: the loop and its sessions run on the context's (single-threaded) executor; connected() may be read from
// any thread.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "tarnwick/tunnel/tunnel.hpp"
#include "tarnwick/web_client/session.hpp"
#include "velmora/async/task.hpp"

namespace tarnwick::web_client {

inline constexpr std::chrono::seconds kRetryDelay{1};
inline constexpr std::chrono::seconds kProbeTimeout{3};

// A new connection to the server on every call.
using WebClientConnect = std::function<boost::asio::awaitable<tunnel::TunnelResult<tunnel::TunnelPtr>>()>;

class WebClient {
 public:
  // Spawns the connection loop on the context's executor.
  static std::unique_ptr<WebClient> start(WebClientConnect connect, std::shared_ptr<const WebClientContext> context,
                                          bool secure_mode_required);
  ~WebClient();
  WebClient(const WebClient&) = delete;
  WebClient& operator=(const WebClient&) = delete;

  bool connected() const { return connected_->load(); }
  const std::shared_ptr<const WebClientContext>& context() const { return context_; }

 private:
  WebClient(std::shared_ptr<const WebClientContext> context, std::shared_ptr<std::atomic<bool>> connected)
      : context_(std::move(context)), connected_(std::move(connected)) {}
  std::shared_ptr<const WebClientContext> context_;
  std::shared_ptr<std::atomic<bool>> connected_;
  velmora::async::TaskHandle<void> task_;
};

// The loop itself (WebClient::start spawns it); it never returns.
boost::asio::awaitable<void> web_client_connection_loop(WebClientConnect connect,
                                                        std::shared_ptr<const WebClientContext> context,
                                                        std::shared_ptr<std::atomic<bool>> connected,
                                                        bool secure_mode_required);

}  // namespace tarnwick::web_client
