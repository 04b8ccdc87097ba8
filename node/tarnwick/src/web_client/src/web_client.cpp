#include "tarnwick/web_client/web_client.hpp"

#include "tarnwick/rpc/rpc_error.hpp"
#include "tarnwick/web_client/security.hpp"
#include "velmora/async/select.hpp"
#include "velmora/log/log.hpp"
#include "web.svc.hpp"

namespace tarnwick::web_client {

namespace {

constexpr const char* kCoreTarget = "CORE";

void warn(std::string_view text) { velmora::log::event(velmora::log::Level::Warn, kCoreTarget, text, {}); }
void warn(std::string_view text, const std::string& error) {
  velmora::log::event(velmora::log::Level::Warn, kCoreTarget, text, {{"error", error}});
}

// What the probe learnt: the server encrypts, or the plain link is the one to keep.
boost::asio::awaitable<bool> probe_encryption(WebSession& legacy, velmora::async::Clock& clock) {
  ::web::WebServerServiceClient stub(legacy.server_client());
  proto::BaseController controller;
  auto call = stub.get_feature(controller, ::web::GetFeatureRequest{});
  auto probed = co_await velmora::async::timeout(clock, kProbeTimeout, std::move(call));
  if (!probed) {
    warn("GetFeature rpc timeout, fallback to legacy tunnel");
    co_return false;
  }
  if (!*probed) {
    warn("GetFeature rpc failed, fallback to legacy tunnel", rpc::display(probed->error()));
    co_return false;
  }
  co_return probed->value().support_encryption();
}

}  // namespace

boost::asio::awaitable<void> web_client_connection_loop(WebClientConnect connect,
                                                        std::shared_ptr<const WebClientContext> context,
                                                        std::shared_ptr<std::atomic<bool>> connected,
                                                        bool secure_mode_required) {
  velmora::async::Clock& clock = *context->clock;
  for (;;) {
    auto first = co_await connect();
    if (!first) {
      warn("Failed to connect to the server, retrying in 1 seconds...", tunnel::display(first.error()));
      co_await clock.sleep_for(kRetryDelay);
      continue;
    }
    connected->store(true);
    tunnel::TunnelPtr plain = std::move(first).value();
    VELMORA_LOG_INFO(kCoreTarget, "Successfully connected to {}", tunnel::debug_string(plain->info()));
    auto legacy = std::make_unique<WebSession>(std::move(plain), context, false);
    const bool encrypts = co_await probe_encryption(*legacy, clock);

    if (!encrypts) {
      if (secure_mode_required) {
        connected->store(false);
        warn("secure-mode enabled but server does not support encryption, retrying in 1 seconds...");
        co_await clock.sleep_for(kRetryDelay);
        legacy.reset();
        continue;
      }
      legacy->serve_services();
      co_await legacy->start_heartbeat();
      co_await legacy->wait();
      connected->store(false);
      legacy.reset();
      continue;
    }

    VELMORA_LOG_INFO(kCoreTarget, "Server supports encryption, reconnecting with secure tunnel");
    legacy.reset();
    auto second = co_await connect();
    if (!second) {
      connected->store(false);
      warn("Failed to reconnect secure tunnel, retrying in 1 seconds...", tunnel::display(second.error()));
      co_await clock.sleep_for(kRetryDelay);
      continue;
    }
    tunnel::TunnelPtr fresh = std::move(second).value();
    auto handshake = web_noise_handshake(std::move(fresh), std::string(kWebSecureCipher), clock);
    auto secured = co_await std::move(handshake);
    if (!secured) {
      connected->store(false);
      warn("Noise handshake failed, retrying in 1 seconds...", tunnel::display(secured.error()));
      co_await clock.sleep_for(kRetryDelay);
      continue;
    }
    auto session = std::make_unique<WebSession>(std::move(secured).value(), context, true);
    co_await session->start_heartbeat();
    co_await session->wait();
    connected->store(false);
    session.reset();
  }
}

std::unique_ptr<WebClient> WebClient::start(WebClientConnect connect, std::shared_ptr<const WebClientContext> context,
                                            bool secure_mode_required) {
  auto connected = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<WebClient> client(new WebClient(context, connected));
  auto loop = web_client_connection_loop(std::move(connect), context, connected, secure_mode_required);
  client->task_ = velmora::async::spawn(context->executor, std::move(loop), "web client connection loop");
  return client;
}

WebClient::~WebClient() { task_.reset(); }

}  // namespace tarnwick::web_client
