#include "tarnwick/instance/listener_manager.hpp"

#include "tarnwick/instance/listener_factory.hpp"
#include "tarnwick/tunnel/ring.hpp"
#include "velmora/async/select.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::instance {
namespace {

using velmora::log::Level;
constexpr std::string_view kTarget = "tarnwick::instance::listeners";

std::string retry_text(const common::TunnelError& e) { return "error: " + e.debug() + ", retry listen later..."; }

std::string url_text(const std::optional<std::string>& url) { return url.value_or(""); }

}  // namespace

ListenerManager::ListenerManager(global_ctx::GlobalCtxPtr global_ctx, std::weak_ptr<tunnel::TunnelHandler> handler)
    : global_ctx_(std::move(global_ctx)), handler_(std::move(handler)) {}

void ListenerManager::add_listener(ListenerCreator creator, bool must_succeed) {
  entries_.push_back({std::move(creator), must_succeed});
}

velmora::Result<void, common::Error> ListenerManager::prepare() {
  const tunnel::Url ring_url = tunnel::ring_url(global_ctx_->config().get_id());
  add_listener([ring_url] { return std::make_unique<tunnel::RingTunnelListener>(ring_url); }, true);

  for (const auto& configured : global_ctx_->config().get_listener_uris()) {
    auto parsed = tunnel::Url::parse(configured.as_str());
    if (!parsed || !create_listener_by_url(*parsed, global_ctx_)) {
      global_ctx_->issue_event(global_ctx::event::ListenerAddFailed{
          configured, "failed to get listener by url: " + configured.as_str() + ", maybe not supported"});
      continue;
    }
    const tunnel::Url url = *parsed;
    auto ctx = global_ctx_;
    auto creator_of = [ctx](tunnel::Url u) -> ListenerCreator {
      return [ctx, u] {
        // The scheme was checked above: only a listener kind reaches here.
        return std::move(create_listener_by_url(u, ctx)).value();
      };
    };
    add_listener(creator_of(url), true);
    if (global_ctx_->config().get_flags().enable_ipv6() && url.host() == "0.0.0.0") {
      tunnel::Url twin = url;
      twin.set_host("::");
      if (twin.host() != "::") {
        return velmora::err(common::Error::from_text("failed to set ipv6 host for listener: " + url.to_string()));
      }
      add_listener(creator_of(twin), false);
    }
  }
  return {};
}

asio::awaitable<velmora::Result<void, common::Error>> ListenerManager::run() {
  auto executor = co_await asio::this_coro::executor;
  if (!tasks_) tasks_ = std::make_unique<velmora::async::ReapedTaskSet>(executor);
  for (const auto& entry : entries_) {
    ListenerCreator creator = entry.creator;
    if (receive_executor_) {
      creator = [make = entry.creator, ex = *receive_executor_]() {
        auto listener = make();
        if (listener) listener->set_receive_executor(ex);
        return listener;
      };
    }
    std::unique_ptr<tunnel::TunnelListener> listening;
    if (entry.must_succeed) {
      auto listener = creator();
      auto listened = co_await listener->listen();
      if (!listened) {
        co_return velmora::err(common::Error::wrap_formatted(std::move(listened).error(),
                                                             "failed to listen on " +
                                                                 listener->local_url().to_string()));
      }
      // The trial listener goes on as the task's first. Dropping it and binding anew failed every time for UDP: a
      // UDP listener lets go of its socket only once its own receive tasks have wound down, so the task's bind right
      // after met "Address already in use" and the listener came up a second late.
      listening = std::move(listener);
    }
    tasks_->spawn(run_listener(std::move(creator), handler_, global_ctx_, std::move(listening)), "run_listener");
  }
  co_return velmora::Result<void, common::Error>{};
}

std::vector<ListenerManager::EntryDescription> ListenerManager::describe_entries() const {
  std::vector<EntryDescription> out;
  for (const auto& entry : entries_) out.push_back({entry.creator()->local_url(), entry.must_succeed});
  return out;
}

asio::awaitable<void> run_listener(ListenerCreator creator, std::weak_ptr<tunnel::TunnelHandler> handler,
                                   global_ctx::GlobalCtxPtr global_ctx,
                                   std::unique_ptr<tunnel::TunnelListener> listening) {
  auto& clock = global_ctx->clock();
  int retries = 0;
  for (;;) {
    std::unique_ptr<tunnel::TunnelListener> listener = std::move(listening);
    tunnel::VoidResult listened;
    if (!listener) {
      listener = creator();
      listened = co_await listener->listen();
    }
    if (!listened) {
      const auto& e = listened.error();
      velmora::log::event(Level::Error, kTarget, "listener listen error",
                          {{"e", e.debug()}, {"l", tunnel::debug_string(*listener)}});
      global_ctx->issue_event(global_ctx::event::ListenerAddFailed{listener->local_url().value(), retry_text(e)});
      if (++retries > kListenerRetries) co_return;
      co_await velmora::async::sleep(clock, kListenerRetryDelay);
      continue;
    }
    retries = 0;
    global_ctx->add_running_listener(listener->local_url().value());
    global_ctx->issue_event(global_ctx::event::ListenerAdded{listener->local_url().value()});
    for (;;) {
      auto accepted = co_await listener->accept();
      if (!accepted) {
        // The listener task is being stopped (the instance goes): its accept ends with it, which is no failure.
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
        const auto& e = accepted.error();
        global_ctx->issue_event(global_ctx::event::ListenerAcceptFailed{listener->local_url().value(), retry_text(e)});
        velmora::log::event(Level::Error, kTarget, "listener accept error",
                            {{"e", e.debug()}, {"l", tunnel::debug_string(*listener)}});
        co_await velmora::async::sleep(clock, kListenerRetryDelay);
        break;  // a new listener, a new listen; accept failures do not count as retries
      }
      tunnel::TunnelPtr tunnel = std::move(accepted).value();
      auto info = tunnel->info();
      std::string local = info ? url_text(tunnel::local_addr(*info)) : std::string();
      std::string remote = info ? url_text(tunnel::remote_addr(*info)) : std::string();
      global_ctx->issue_event(global_ctx::event::ConnectionAccepted{local, remote});
      velmora::log::event(Level::Info, kTarget, "conn accepted", {{"ret", tunnel::debug_string(*tunnel)}});
      // Free-standing: it runs to its end even when this listener task ends.
      velmora::async::spawn_detached(
          co_await asio::this_coro::executor,
          handle_accepted_tunnel(std::move(tunnel), std::move(local), std::move(remote), handler, global_ctx),
          "handle_accepted_tunnel");
    }
  }
}

asio::awaitable<void> handle_accepted_tunnel(tunnel::TunnelPtr tunnel, std::string local_addr, std::string remote_addr,
                                             std::weak_ptr<tunnel::TunnelHandler> handler,
                                             global_ctx::GlobalCtxPtr global_ctx) {
  auto target = handler.lock();
  if (!target) {
    velmora::log::event(Level::Error, kTarget, "peer manager is gone, cannot handle tunnel");
    co_return;
  }
  auto handled = co_await target->handle_tunnel(std::move(tunnel));
  if (handled) co_return;
  const std::string text = handled.error().message();
  global_ctx->issue_event(global_ctx::event::ConnectionError{local_addr, remote_addr, text});
  velmora::log::event(Level::Error, kTarget, "handle conn error", {{"error", handled.error().debug()}});
}

}  // namespace tarnwick::instance
