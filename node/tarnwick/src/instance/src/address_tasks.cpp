#include "tarnwick/instance/address_tasks.hpp"

#include <random>
#include <set>

#include "velmora/log/log.hpp"

namespace tarnwick::instance {
namespace {

constexpr std::string_view kInstanceTarget = "tarnwick::instance::instance";
constexpr std::string_view kMonitorTarget = "tarnwick::instance::proxy_cidrs_monitor";

std::string debug_inet(const std::optional<velmora::net::Ipv4Inet>& inet) {
  return inet ? "Some(" + velmora::net::to_string(*inet) + ")" : "None";
}

}  // namespace

int random_recheck_delay() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<int>(5, 9)(generator);
}

AddressChoice choose_ipv4(const std::optional<velmora::net::Ipv4Inet>& current,
                          const std::vector<::api::instance::Route>& routes) {
  std::set<std::pair<std::uint32_t, std::uint32_t>> used;  // (address, prefix length)
  for (const auto& route : routes) {
    if (!route.has_ipv4_addr()) continue;
    const auto& inet = route.ipv4_addr();
    if (inet.network_length() > 32) continue;
    used.emplace(inet.has_address() ? inet.address().addr() : 0u, inet.network_length());
  }
  // The reference network: the lowest used pair (any choice would do; the lowest one is reproducible).
  const std::pair<std::uint32_t, std::uint32_t> reference =
      used.empty() ? std::pair<std::uint32_t, std::uint32_t>{0x0A7E7E00u, 24u} : *used.begin();
  const std::uint32_t length = reference.second;
  const std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
  const std::uint32_t network = reference.first & mask;
  const std::uint32_t broadcast = network | ~mask;

  if (current && current->prefix_len == length && (current->address.to_u32() & mask) == network) {
    const auto mine = std::pair<std::uint32_t, std::uint32_t>{current->address.to_u32(), length};
    if (!used.contains(mine)) return {};
  }
  std::optional<velmora::net::Ipv4Inet> candidate;
  if (length < 31) {
    // Stops at the first free address: the walk is only as long as the run of used addresses at its start.
    for (std::uint64_t a = std::uint64_t{network} + 1; a < broadcast; ++a) {
      if (!used.contains({static_cast<std::uint32_t>(a), length})) {
        candidate = velmora::net::Ipv4Inet{velmora::net::Ipv4Addr::from_u32(static_cast<std::uint32_t>(a)), static_cast<std::uint8_t>(length)};
        break;
      }
    }
  }
  if (candidate == current) return {};
  return AddressChoice{true, candidate};
}

boost::asio::awaitable<void> automatic_ipv4_task(std::weak_ptr<RouteSource> source, global_ctx::GlobalCtxPtr ctx,
                                                 DelayDraw delay) {
  std::optional<velmora::net::Ipv4Inet> current;
  int wait_seconds = 0;
  for (;;) {
    if (wait_seconds > 0) co_await ctx->clock().sleep_for(std::chrono::seconds(wait_seconds));
    auto routes_source = source.lock();
    if (!routes_source) {
      VELMORA_LOG_WARN(kInstanceTarget, "peer manager is dropped, stop dhcp check.");
      co_return;
    }
    const auto routes = co_await routes_source->list_routes();
    routes_source.reset();
    if (routes.empty()) {
      wait_seconds = 1;
      continue;
    }
    wait_seconds = delay();
    const auto choice = choose_ipv4(current, routes);
    if (!choice.change) continue;
    velmora::log::event(velmora::log::Level::Debug, kInstanceTarget, "dhcp start changing ip",
                        {{"current_dhcp_ip", debug_inet(current)}, {"candidate_ipv4_addr", debug_inet(choice.next)}});
    const auto previous = current;
    current = choice.next;
    ctx->set_ipv4(current);
    if (current) {
      ctx->issue_event(global_ctx::event::DhcpIpv4Changed{previous, current});
    } else {
      ctx->issue_event(global_ctx::event::DhcpIpv4Conflicted{previous});
    }
  }
}

boost::asio::awaitable<void> ProxyCidrsMonitor::run() {
  for (;;) {
    co_await ctx_->clock().sleep_until_next_tick(std::chrono::seconds(1));
    auto source = source_.lock();
    if (!source) {
      VELMORA_LOG_WARN(kMonitorTarget, "peer manager dropped, stopping ProxyCidrsMonitor");
      co_return;
    }
    const auto stamp = co_await source->route_update_stamp();
    if (last_stamp_ && *last_stamp_ == stamp) continue;
    last_stamp_ = stamp;

    std::set<velmora::net::Ipv4Network> next;
    if (auto routes = ctx_->config().get_routes()) {
      next.insert(routes->begin(), routes->end());
    } else {
      const auto announced = co_await source->list_proxy_cidrs();
      next.insert(announced.begin(), announced.end());
      if (auto portal = ctx_->config().get_vpn_portal_config()) next.insert(portal->client_cidr);
    }
    source.reset();
    if (next == current_) continue;
    std::vector<velmora::net::Ipv4Network> added, removed;
    for (const auto& n : next) {
      if (!current_.contains(n)) added.push_back(n);
    }
    for (const auto& n : current_) {
      if (!next.contains(n)) removed.push_back(n);
    }
    current_ = std::move(next);
    if (!added.empty() || !removed.empty()) {
      ctx_->issue_event(global_ctx::event::ProxyCidrsUpdated{std::move(added), std::move(removed)});
    }
  }
}

}  // namespace tarnwick::instance
