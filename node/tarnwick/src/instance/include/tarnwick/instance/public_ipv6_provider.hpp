#pragma once
// The public-IPv6 provider role of an instance (leasing addresses of a routed prefix to other nodes). This build
// carries no provider: an instance whose configuration asks for the role fails its start-up, and a configuration
// patch that would switch it on fails, both with kPublicIpv6ProviderRefusal. Reconciling therefore keeps the role
// withdrawn: neither feature-flag set of the global context announces it, so no peer picks this node as its
// provider. The start-up runs one reconcile, then a loop that repeats it every 5 seconds while the context lives;
// a patch that touches a public-IPv6 setting runs one more.

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tarnwick/global_ctx/global_ctx.hpp"
#include "velmora/async/task.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::instance {

inline constexpr std::string_view kPublicIpv6ProviderRefusal =
    "the provider feature requires Linux; run without --ipv6-public-addr-provider on this node, or move the provider "
    "role to a Linux node. client mode (--ipv6-public-addr-auto) works on all platforms";
inline constexpr std::chrono::seconds kPublicIpv6ReconcileInterval{5};
// Reads of the configuration one reconcile makes before it gives up on a configuration that keeps changing.
inline constexpr int kPublicIpv6ReconcileAttempts = 3;

// Brings the role in line with the configuration's provider switch and prefix: with the switch on, the refusal
// (nothing changes); otherwise the role is withdrawn from both feature-flag sets. The configuration is read again
// afterwards; while it changed meanwhile the reconcile starts over ("public IPv6 provider config changed during
// reconcile, retrying"), at most kPublicIpv6ReconcileAttempts times ("skipping public IPv6 provider reconcile
// because config kept changing", then success).
boost::asio::awaitable<velmora::Result<void, std::string>> public_ipv6_provider_reconcile(global_ctx::GlobalCtx& ctx);

// Spawns the reconcile loop on `executor`: every kPublicIpv6ReconcileInterval on the context's clock, until the
// context is released (the loop holds it weakly) or the handle is dropped.
velmora::async::TaskHandle<void> start_public_ipv6_provider(const boost::asio::any_io_executor& executor,
                                                            const global_ctx::GlobalCtxPtr& ctx);

}  // namespace tarnwick::instance
