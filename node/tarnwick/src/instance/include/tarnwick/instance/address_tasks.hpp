#pragma once
// Two background tasks of an instance that follow the route information: the automatic virtual IPv4 address
// (configuration switch `dhcp`) and the monitor of proxied networks. Both run on the instance's scheduler until
// their route source is gone, and report through instance events.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "tarnwick/global_ctx/global_ctx.hpp"
#include "tarnwick/instance/route_source.hpp"

namespace tarnwick::instance {

// A uniform draw in [5, 10) seconds; tests fix it.
using DelayDraw = std::function<int()>;
int random_recheck_delay();

// One decision of the automatic address: the lowest free host address of the network the announced addresses
// lie in (10.126.126.0/24 while none is announced). Returns the new address (none: no free address), or
// std::nullopt when `current` stays.
struct AddressChoice {
  bool change = false;
  std::optional<velmora::net::Ipv4Inet> next;
};
AddressChoice choose_ipv4(const std::optional<velmora::net::Ipv4Inet>& current,
                          const std::vector<::api::instance::Route>& routes);

// Each pass: wait the delay (first pass at once), end when the source is gone ("peer manager is dropped, stop
// dhcp check."), list routes; none: recheck in 1 s; else recheck in 5..9 s and move to choose_ipv4's address
// with DhcpIpv4Changed, or give the address up with DhcpIpv4Conflicted.
boost::asio::awaitable<void> automatic_ipv4_task(std::weak_ptr<RouteSource> source, global_ctx::GlobalCtxPtr ctx,
                                                 DelayDraw delay = random_recheck_delay);

// Once a second: when the route stamp changed, rebuild the proxied networks (the manual route list when the
// configuration has one, else the announced networks plus the VPN portal's client network) and issue
// ProxyCidrsUpdated with what was added and removed.
class ProxyCidrsMonitor {
 public:
  ProxyCidrsMonitor(std::weak_ptr<RouteSource> source, global_ctx::GlobalCtxPtr ctx)
      : source_(std::move(source)), ctx_(std::move(ctx)) {}
  boost::asio::awaitable<void> run();

 private:
  std::weak_ptr<RouteSource> source_;
  global_ctx::GlobalCtxPtr ctx_;
  std::set<velmora::net::Ipv4Network> current_;
  std::optional<std::chrono::steady_clock::time_point> last_stamp_;
};

}  // namespace tarnwick::instance
