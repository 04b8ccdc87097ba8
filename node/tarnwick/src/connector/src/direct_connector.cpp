#include "tarnwick/connector/direct_connector.hpp"

#include <fmt/format.h>

#include "tarnwick/common/error_constructors.hpp"
#include "velmora/async/task.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::connector {
namespace asio = boost::asio;
namespace {

using Level = velmora::log::Level;
constexpr std::string_view kTarget = "tarnwick::connector::direct";
constexpr int kPassWaitsMs[] = {1000, 2000, 2000, 5000, 5000, 10000, 30000, 60000};

// "192.0.2.1:11010", "[2001:db8::1]:11010".
std::string address_text(const tunnel::SocketAddr& a) {
  return a.address().is_v6() ? fmt::format("[{}]:{}", a.address().to_string(), a.port())
                             : fmt::format("{}:{}", a.address().to_string(), a.port());
}

struct RpcFailure {
  std::string text;
  std::string message() const { return text; }
};

}  // namespace

void PeerBlacklist::insert(std::uint32_t peer_id, velmora::async::Duration ttl) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(peer_id, clock_.now() + ttl);
}

bool PeerBlacklist::contains(std::uint32_t peer_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(peer_id);
  if (it == entries_.end()) return false;
  if (clock_.now() > it->second) {
    entries_.erase(it);
    return false;
  }
  return true;
}

void PeerBlacklist::sweep() {
  std::lock_guard lock(mutex_);
  auto now = clock_.now();
  std::erase_if(entries_, [&](const auto& e) { return now > e.second; });
}

std::shared_ptr<DirectConnectorData> DirectConnectorData::create(std::shared_ptr<global_ctx::GlobalCtx> global_ctx,
                                                                 std::shared_ptr<DirectConnectorPeers> peers) {
  auto data = std::make_shared<DirectConnectorData>();
  data->listener_blacklist = std::make_shared<ListenerBlacklist>(global_ctx->clock());
  data->peer_blacklist = std::make_shared<PeerBlacklist>(global_ctx->clock());
  data->global_ctx = std::move(global_ctx);
  data->peers = std::move(peers);
  return data;
}

asio::awaitable<DirectTaskResult> do_try_direct_connect_internal(std::shared_ptr<DirectConnectorData> data,
                                                                 std::uint32_t dst_peer_id,
                                                                 ::peer_rpc::GetIpListResponse ip_list) {
  auto flags = data->global_ctx->get_flags();
  auto listeners = usable_listeners(ip_list, flags.enable_ipv6(), flags.default_protocol());
  std::string available;
  for (const auto& l : listeners) available += (available.empty() ? "" : ", ") + l.to_string();
  velmora::log::event(Level::Debug, kTarget, "got available listeners", {{"available_listeners", "[" + available + "]"}});
  if (listeners.empty()) co_return velmora::err(common::format_error("peer {} have no valid listener", dst_peer_id));
  auto peers = data->peers;
  DirectAttemptContext attempt{data->global_ctx, data->peers, data->listener_blacklist,
                               [peers](std::uint32_t id) { return peers->direct_connector_rpc(id); }};
  TargetChecks checks;
  checks.is_self = [peers](const tunnel::SocketAddr& a, bool udp) { return peers->is_own_address(a, udp); };
  auto ctx = data->global_ctx;
  checks.is_managed_ipv6 = [ctx](const asio::ip::address_v6& a) { return is_managed_ipv6(*ctx, a); };
  auto running = data->global_ctx->get_running_listeners();
  auto executor = co_await asio::this_coro::executor;
  PassTargets pass;
  std::size_t next = 0;
  while (next < listeners.size()) {
    std::string cur_scheme = listeners[next].scheme();
    velmora::async::TaskSet<CommonResult<void>> tasks(executor);
    std::string listener_list;
    while (next < listeners.size() && listeners[next].scheme() == cur_scheme) {
      const auto& listener = listeners[next++];
      velmora::log::event(Level::Debug, kTarget,
                          fmt::format("try direct connect to peer with listener: {}", listener.to_string()), {});
      listener_list += (listener_list.empty() ? "" : ", ") + listener.to_string();
      auto resolved = co_await tunnel::resolve_url_socket_addrs(listener);
      if (!resolved) {
        velmora::log::event(Level::Error, kTarget, "failed to parse socket address from listener",
                            {{"listener", listener.to_string()}});
        continue;
      }
      velmora::log::event(Level::Info, kTarget, "try direct connect to peer",
                          {{"listener_host", resolved->empty() ? std::string("None") : address_text(resolved->back())},
                           {"listener", listener.to_string()}});
      if (resolved->empty()) {
        velmora::log::event(Level::Error, kTarget, "failed to parse ip version from listener",
                            {{"p", "None"}, {"listener", listener.to_string()}});
        continue;
      }
      auto targets = pass.take(listener_targets(listener, resolved->back(), ip_list, running, checks));
      for (auto& target : targets) tasks.spawn(try_connect_to_ip(attempt, dst_peer_id, std::move(target)), "try_connect_to_ip");
    }
    std::string results;
    while (auto outcome = co_await tasks.join_next()) {
      std::string text = !*outcome ? "Err(task)" : (**outcome ? "Ok(())" : "Err(" + (**outcome).error().debug() + ")");
      results += (results.empty() ? "" : ", ") + text;
    }
    velmora::log::event(Level::Debug, kTarget, "all tasks finished for current scheme",
                        {{"ret", "[" + results + "]"},
                         {"dst_peer_id", std::to_string(dst_peer_id)},
                         {"cur_scheme", cur_scheme},
                         {"listener_list", "[" + listener_list + "]"}});
    if (data->peers->has_directly_connected_conn(dst_peer_id)) {
      velmora::log::event(Level::Info, kTarget,
                          fmt::format("direct connect to peer {} success, has direct conn", dst_peer_id), {});
      co_return DirectTaskResult{};
    }
  }
  co_return DirectTaskResult{};
}

asio::awaitable<DirectTaskResult> do_try_direct_connect(std::shared_ptr<DirectConnectorData> data,
                                                        std::uint32_t dst_peer_id) {
  auto& clock = data->global_ctx->clock();
  std::size_t wait_index = 0;
  std::uint64_t passes = 0;
  while (true) {
    if (data->peer_blacklist->contains(dst_peer_id)) {
      co_return velmora::err(common::format_error("peer {} is blacklisted", dst_peer_id));
    }
    if (passes > 0) {
      co_await clock.sleep_for(std::chrono::milliseconds(kPassWaitsMs[wait_index]));
      wait_index = std::min<std::size_t>(wait_index + 1, std::size(kPassWaitsMs) - 1);
    }
    ++passes;
    velmora::log::event(Level::Debug, kTarget, fmt::format("try direct connect to peer: {}", dst_peer_id), {});
    auto rpc = data->peers->direct_connector_rpc(dst_peer_id);
    // None once the peer manager is gone (the instance is stopping): the task ends instead of calling through it.
    if (!rpc) co_return velmora::err(common::format_error("no peer rpc for peer {}", dst_peer_id));
    proto::BaseController controller;
    controller.timeout_ms = 5000;
    auto ip_list = co_await rpc->get_ip_list(controller, ::peer_rpc::GetIpListRequest{});
    if (!ip_list) {
      if (ip_list.error().kind == proto::RpcErrorKind::InvalidServiceKey) data->peer_blacklist->insert(dst_peer_id);
      co_return velmora::err(common::Error::wrap_formatted(RpcFailure{ip_list.error().message()},
                                                           fmt::format("get ip list from peer {}", dst_peer_id)));
    }
    velmora::log::event(Level::Info, kTarget, "got ip list",
                        {{"ip_list", ip_list->ShortDebugString()}, {"dst_peer_id", std::to_string(dst_peer_id)}});
    auto ret = co_await do_try_direct_connect_internal(data, dst_peer_id, std::move(*ip_list));
    velmora::log::event(Level::Info, kTarget, "do_try_direct_connect return",
                        {{"ret", ret ? "Ok(())" : "Err(" + ret.error().message() + ")"},
                         {"dst_peer_id", std::to_string(dst_peer_id)}});
    if (data->peers->has_directly_connected_conn(dst_peer_id)) {
      velmora::log::event(Level::Info, kTarget,
                          fmt::format("direct connect to peer {} success, has direct conn", dst_peer_id), {});
      co_return DirectTaskResult{};
    }
  }
}

}  // namespace tarnwick::connector
