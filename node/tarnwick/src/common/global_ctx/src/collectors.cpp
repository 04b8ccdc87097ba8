// Named first: it refers to the protocol's `common` package from inside the node's namespace.
#include "tarnwick/proto/conversions.hpp"

#include "tarnwick/global_ctx/collectors.hpp"

#include "tarnwick/network/local_addresses.hpp"
#include "velmora/log/log.hpp"
#include "velmora/net/ip_addr.hpp"

namespace tarnwick::global_ctx {

namespace {

constexpr std::string_view kTarget = "tarnwick::common::network";
constexpr std::chrono::seconds kLocalRecollect{60};
constexpr std::chrono::seconds kKnownPublicWait{60};
constexpr std::chrono::seconds kUnknownPublicWait{3};

std::string optional_text(bool present, const std::string& text) { return present ? "Some(" + text + ")" : "None"; }

boost::asio::awaitable<void> refresh_ip_list(std::optional<std::string> net_ns,
                                             std::shared_ptr<IpCollector::Cache> cache,
                                             std::shared_ptr<StunInfoCollectorTrait> stun,
                                             velmora::async::Clock& clock) {
  auto last_local = clock.now();
  for (;;) {
    // Whole seconds, as the 60 s rule counts them: after a 60 s sleep this is usually 60, so every second pass.
    if (std::chrono::floor<std::chrono::seconds>(clock.now() - last_local) > kLocalRecollect) {
      auto fresh = network::do_collect_local_ip_addrs(net_ns);
      std::lock_guard lock(cache->mutex);
      cache->list = std::move(fresh);
      last_local = clock.now();
    }
    const auto info = stun ? stun->get_stun_info() : ::common::StunInfo{};
    bool has_v4 = false;
    {
      std::lock_guard lock(cache->mutex);
      IpCollector::apply_public_ips(cache->list, info.public_ip());
      has_v4 = cache->list.has_public_ipv4();
      VELMORA_LOG_DEBUG(kTarget, "got public ip: {}, {}",
                        optional_text(has_v4, cache->list.public_ipv4().ShortDebugString()),
                        optional_text(cache->list.has_public_ipv6(), cache->list.public_ipv6().ShortDebugString()));
    }
    co_await clock.sleep_for(has_v4 ? kKnownPublicWait : kUnknownPublicWait);
  }
}

}  // namespace

IpCollector::IpCollector(std::optional<std::string> net_ns, std::shared_ptr<StunInfoCollectorTrait> stun,
                         std::optional<boost::asio::any_io_executor> executor, velmora::async::Clock& clock)
    : net_ns_(std::move(net_ns)), stun_(std::move(stun)), executor_(std::move(executor)), clock_(clock) {}

IpCollector::~IpCollector() { stop_tasks(); }

void IpCollector::stop_tasks() {
  std::lock_guard lock(start_mutex_);
  stopped_ = true;
  tasks_.reset();
}

void IpCollector::apply_public_ips(::peer_rpc::GetIpListResponse& list,
                                   const google::protobuf::RepeatedPtrField<std::string>& public_ips) {
  for (const auto& text : public_ips) {
    auto ip = velmora::net::parse_ip_addr(text);
    if (!ip) continue;
    if (ip->is_v4()) *list.mutable_public_ipv4() = proto::ipv4_message(ip->v4());
    if (ip->is_v6()) *list.mutable_public_ipv6() = proto::ipv6_message(ip->v6());
  }
}

::peer_rpc::GetIpListResponse IpCollector::collect_ip_addrs() {
  auto out = network::do_collect_local_ip_addrs(net_ns_);
  std::lock_guard lock(cache_->mutex);
  cache_->list = out;
  return out;
}

::peer_rpc::GetIpListResponse IpCollector::collect_local_ip_list() {
  std::lock_guard start(start_mutex_);
  if (!started_) {
    started_ = true;
    auto first = network::do_collect_local_ip_addrs(net_ns_);
    {
      std::lock_guard lock(cache_->mutex);
      cache_->list = std::move(first);
    }
    if (executor_ && !stopped_) {
      tasks_ = std::make_unique<velmora::async::ReapedTaskSet>(*executor_);
      tasks_->spawn(refresh_ip_list(net_ns_, cache_, stun_, clock_), "ip_list_refresh");
    }
  }
  if (!executor_ && stun_) {
    // No task to keep the public addresses: take them now.
    const auto info = stun_->get_stun_info();
    std::lock_guard lock(cache_->mutex);
    apply_public_ips(cache_->list, info.public_ip());
  }
  std::lock_guard lock(cache_->mutex);
  return cache_->list;
}

::peer_rpc::GetIpListResponse IpCollector::cached() const {
  std::lock_guard lock(cache_->mutex);
  return cache_->list;
}

}  // namespace tarnwick::global_ctx
