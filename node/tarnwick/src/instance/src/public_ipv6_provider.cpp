#include "tarnwick/instance/public_ipv6_provider.hpp"

#include <optional>
#include <utility>

#include "tarnwick/common/error_enums.hpp"
#include "velmora/async/select.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::instance {
namespace {

namespace asio = boost::asio;
using velmora::log::Level;
using Kind = PublicIpv6ProviderStatus::Kind;
constexpr std::string_view kTarget = "tarnwick::instance::public_ipv6";

struct ProviderSettings {
  bool provider = false;
  std::optional<velmora::net::Ipv6Network> prefix;
  bool operator==(const ProviderSettings&) const = default;
};

ProviderSettings settings_of(config::ConfigLoader& config) {
  return {config.get_ipv6_public_addr_provider(), config.get_ipv6_public_addr_prefix()};
}

// The provider state as it stands, unchanged.
PublicIpv6ProviderStatus current_status(global_ctx::GlobalCtx& ctx) {
  const bool active = ctx.get_feature_flags().ipv6_public_addr_provider();
  const auto prefix = ctx.get_public_ipv6();
  if (active && prefix) return {Kind::Active, {}, prefix};
  if (active) return {Kind::NotReady, "public IPv6 provider runtime is missing an advertised prefix", std::nullopt};
  return {};
}

void log_status(const PublicIpv6ProviderReconciled& now, const std::optional<PublicIpv6ProviderStatus>& last) {
  if (last && *last == now.status) {
    if (now.state_withdrawn) velmora::log::event(Level::Info, kTarget, "public IPv6 provider runtime state changed", {});
    return;
  }
  switch (now.status.kind) {
    case Kind::NotReady:
      velmora::log::event(Level::Warn, kTarget, "public IPv6 provider not ready", {{"reason", now.status.reason}});
      break;
    case Kind::Active:
      velmora::log::event(Level::Info, kTarget, "public IPv6 provider is active",
                          {{"prefix", velmora::net::to_string(*now.status.prefix)}});
      break;
    case Kind::Disabled:
      if (last) velmora::log::event(Level::Info, kTarget, "public IPv6 provider disabled", {});
      break;
  }
}

asio::awaitable<void> reconcile_loop(std::weak_ptr<global_ctx::GlobalCtx> weak, global_ctx::EventReceiver events,
                                     velmora::async::Clock& clock) {
  std::optional<PublicIpv6ProviderStatus> last;
  bool renew = false;
  for (;;) {
    bool disabled = false;
    {
      auto ctx = weak.lock();
      if (!ctx) {
        velmora::log::event(Level::Debug, kTarget, "global ctx dropped, stopping public ipv6 provider reconcile", {});
        co_return;
      }
      if (renew) events = ctx->subscribe();
      renew = false;
      const auto reconciled = public_ipv6_provider_reconcile(*ctx);
      log_status(reconciled, last);
      last = reconciled.status;
      disabled = reconciled.status.kind == Kind::Disabled;
    }
    // Any event starts the next pass; so does the interval unless the role is disabled.
    std::optional<velmora::Result<global_ctx::GlobalCtxEvent, velmora::async::RecvError>> got;
    if (disabled) {
      got = co_await events.recv();
    } else {
      auto waited = co_await velmora::async::select(events.recv(), clock.sleep_for(kPublicIpv6ReconcileInterval));
      if (waited.index() == 0) got = std::move(std::get<0>(waited));
    }
    if (got && !*got) {
      if (got->error().code == velmora::async::RecvErrc::closed) co_return;
      renew = true;
    }
  }
}

}  // namespace

std::string public_ipv6_provider_refusal_text() {
  return common::CommonError(
             common::CommonError::DynamicError{common::Error::from_text(std::string(kPublicIpv6ProviderRefusal))})
      .message();
}

PublicIpv6ProviderReconciled public_ipv6_provider_reconcile(global_ctx::GlobalCtx& ctx) {
  for (int attempt = 1; attempt <= kPublicIpv6ReconcileAttempts; ++attempt) {
    const ProviderSettings wanted = settings_of(ctx.config());
    PublicIpv6ProviderStatus status;
    if (wanted.provider) status = {Kind::NotReady, public_ipv6_provider_refusal_text(), std::nullopt};
    if (settings_of(ctx.config()) == wanted) {
      const bool had_prefix = ctx.get_public_ipv6().has_value();
      const bool was_active = ctx.get_feature_flags().ipv6_public_addr_provider();
      ctx.set_public_ipv6(std::nullopt);
      ctx.set_ipv6_public_addr_provider(false);
      return {std::move(status), had_prefix || was_active};
    }
    velmora::log::event(Level::Debug, kTarget, "public IPv6 provider config changed during reconcile, retrying",
                        {{"attempt", std::to_string(attempt)},
                         {"max_retries", std::to_string(kPublicIpv6ReconcileAttempts)}});
  }
  velmora::log::event(Level::Warn, kTarget, "skipping public IPv6 provider reconcile because config kept changing",
                      {{"max_retries", std::to_string(kPublicIpv6ReconcileAttempts)}});
  return {current_status(ctx), false};
}

bool public_ipv6_provider_loop_wanted(config::ConfigLoader& config) {
  return config.get_ipv6_public_addr_provider() && !config.get_ipv6_public_addr_prefix();
}

velmora::async::TaskHandle<void> start_public_ipv6_provider(const asio::any_io_executor& executor,
                                                            const global_ctx::GlobalCtxPtr& ctx) {
  if (!public_ipv6_provider_loop_wanted(ctx->config())) return {};
  // Subscribed before the first pass: no event after it is missed.
  return velmora::async::spawn(executor, reconcile_loop(ctx, ctx->subscribe(), ctx->clock()), "public ipv6 provider");
}

}  // namespace tarnwick::instance
