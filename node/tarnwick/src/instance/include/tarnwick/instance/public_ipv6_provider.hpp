#pragma once
// The public-IPv6 provider role of an instance (leasing addresses of a routed prefix to other nodes). This build
// carries no provider: routing a public prefix to the peers through the operating system is not available, so an
// instance whose configuration asks for the role fails its start-up with kPublicIpv6ProviderRefusal, and a
// reconcile reports the role as not ready and withdraws whatever provider state the context holds. The client
// role (ipv6_public_addr_auto) works regardless.
//
// The context's provider state is the prefix it advertises (GlobalCtx::get_public_ipv6, announced in the own
// route record) and the provider bit of its feature flags, which marks the role as active to the peers.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "tarnwick/global_ctx/global_ctx.hpp"
#include "velmora/async/task.hpp"
#include "velmora/net/ip_network.hpp"

namespace tarnwick::instance {

inline constexpr std::string_view kPublicIpv6ProviderRefusal =
    "the provider feature requires Linux; run without --ipv6-public-addr-provider on this node, or move the provider "
    "role to a Linux node. client mode (--ipv6-public-addr-auto) works on all platforms";
inline constexpr std::chrono::seconds kPublicIpv6ReconcileInterval{5};
// Reads of the configuration one reconcile makes before it gives up on a configuration that keeps changing.
inline constexpr int kPublicIpv6ReconcileAttempts = 3;

struct PublicIpv6ProviderStatus {
  enum class Kind { Disabled, NotReady, Active };
  Kind kind = Kind::Disabled;
  std::string reason;                            // NotReady
  std::optional<velmora::net::Ipv6Inet> prefix;  // Active
  bool operator==(const PublicIpv6ProviderStatus&) const = default;
};

struct PublicIpv6ProviderReconciled {
  PublicIpv6ProviderStatus status;
  bool state_withdrawn = false;  // an advertised prefix or the active mark was there and is gone
};

// The refusal as the instance's start reports it (the node's free-form error), in its display form.
std::string public_ipv6_provider_refusal_text();

// One reconcile: NotReady with the refusal while the switch is on, Disabled otherwise; the provider state is
// withdrawn once the settings read the same before and after. A configuration that changed meanwhile is read
// again ("public IPv6 provider config changed during reconcile, retrying"), at most kPublicIpv6ReconcileAttempts
// times; then ("skipping public IPv6 provider reconcile because config kept changing") the state is reported as
// it stands, unchanged.
PublicIpv6ProviderReconciled public_ipv6_provider_reconcile(global_ctx::GlobalCtx& ctx);

// True while the reconcile loop has something to watch: the switch on and no prefix configured.
bool public_ipv6_provider_loop_wanted(config::ConfigLoader& config);

// When the loop is wanted, spawns it on `executor`: a reconcile after every event of the context's bus, and every
// kPublicIpv6ReconcileInterval on the context's clock unless the last status was Disabled; each change of status
// is logged once. It holds the context weakly and ends with it or with the bus. Otherwise an empty handle.
velmora::async::TaskHandle<void> start_public_ipv6_provider(const boost::asio::any_io_executor& executor,
                                                            const global_ctx::GlobalCtxPtr& ctx);

}  // namespace tarnwick::instance
