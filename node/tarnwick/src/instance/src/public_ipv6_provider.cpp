#include "tarnwick/instance/public_ipv6_provider.hpp"

#include <optional>
#include <utility>

#include "velmora/log/log.hpp"

namespace tarnwick::instance {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "tarnwick::instance::public_ipv6";

struct ProviderSettings {
  bool provider = false;
  std::optional<velmora::net::Ipv6Network> prefix;
  bool operator==(const ProviderSettings&) const = default;
};

ProviderSettings settings_of(config::ConfigLoader& config) {
  return {config.get_ipv6_public_addr_provider(), config.get_ipv6_public_addr_prefix()};
}

asio::awaitable<void> reconcile_loop(std::weak_ptr<global_ctx::GlobalCtx> weak, velmora::async::Clock& clock) {
  for (;;) {
    co_await clock.sleep_for(kPublicIpv6ReconcileInterval);
    auto ctx = weak.lock();
    if (!ctx) co_return;
    auto reconciled = co_await public_ipv6_provider_reconcile(*ctx);
    if (!reconciled) VELMORA_LOG_DEBUG(kTarget, "public IPv6 provider reconcile: {}", reconciled.error());
  }
}

}  // namespace

asio::awaitable<velmora::Result<void, std::string>> public_ipv6_provider_reconcile(global_ctx::GlobalCtx& ctx) {
  for (int attempt = 0; attempt < kPublicIpv6ReconcileAttempts; ++attempt) {
    const ProviderSettings wanted = settings_of(ctx.config());
    if (wanted.provider) co_return velmora::err(std::string(kPublicIpv6ProviderRefusal));
    ctx.set_ipv6_public_addr_provider(false);
    if (settings_of(ctx.config()) == wanted) co_return velmora::Result<void, std::string>{};
    VELMORA_LOG_INFO(kTarget, "public IPv6 provider config changed during reconcile, retrying");
  }
  VELMORA_LOG_WARN(kTarget, "skipping public IPv6 provider reconcile because config kept changing");
  co_return velmora::Result<void, std::string>{};
}

velmora::async::TaskHandle<void> start_public_ipv6_provider(const asio::any_io_executor& executor,
                                                            const global_ctx::GlobalCtxPtr& ctx) {
  return velmora::async::spawn(executor, reconcile_loop(ctx, ctx->clock()), "public ipv6 provider");
}

}  // namespace tarnwick::instance
