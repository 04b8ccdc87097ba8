#include "tarnwick/global_ctx/global_ctx.hpp"

#include <algorithm>
#include <chrono>

#include "tarnwick/config/stun_defaults.hpp"
#include "tarnwick/stun_client/stun_settings.hpp"
#include "velmora/base/base64.hpp"

#include "velmora/log/log.hpp"

namespace tarnwick::global_ctx {
namespace {

constexpr std::string_view kTarget = "tarnwick::common::global_ctx";

}  // namespace

std::shared_ptr<GlobalCtx> GlobalCtx::create(std::shared_ptr<config::ConfigLoader> config,
                                             velmora::async::Clock& clock,
                                             std::optional<boost::asio::any_io_executor> stun_executor) {
  return std::shared_ptr<GlobalCtx>(new GlobalCtx(std::move(config), clock, std::move(stun_executor)));
}

GlobalCtx::GlobalCtx(std::shared_ptr<config::ConfigLoader> config, velmora::async::Clock& clock,
                     std::optional<boost::asio::any_io_executor> stun_executor)
    : event_bus_(velmora::async::broadcast<GlobalCtxEvent>(kEventBusCapacity).first), clock_(clock) {
  // The bus's first receiver went with the pair above: until someone subscribes, events are discarded.
  id_ = config->get_id();
  network_identity_ = config->get_network_identity();
  net_ns_ = config->get_netns();
  hostname_ = config->get_hostname();
  auto flags = config->get_flags();
  recompute_feature_flags(flags);
  flags_.store(std::make_shared<const ::common::FlagsInConfig>(std::move(flags)));
  // The collector starts from the built-in lists; a configured list then replaces one whole, even when empty.
  // The TCP list has no configuration key: the built-in one, or the process setting that tests give.
  auto stun = std::make_shared<StunInfoCollector>(
      config::builtin_stun_servers(),
      stun_client::stun_settings().tcp_stun_servers.value_or(config::builtin_tcp_stun_servers()),
      config::builtin_stun_servers_v6(), stun_executor, clock);
  stun->set_stun_servers(config->get_stun_servers().value_or(config::builtin_stun_servers()));
  stun->set_stun_servers_v6(config->get_stun_servers_v6().value_or(config::builtin_stun_servers_v6()));
  stun_collector_ = stun;
  own_stun_collector_ = stun;
  stun_executor_ = std::move(stun_executor);
  ip_collector_ = std::make_shared<IpCollector>(net_ns_, stun, stun_executor_, clock_);
  credential_manager_ = std::make_shared<credential_manager::CredentialManager>(config->get_credential_file());
  credential_manager_->load_from_file();
  inst_name_ = config->get_inst_name();
  config_ = std::move(config);
  token_buckets_ = std::make_unique<acl::TokenBucketManager>(clock_);
  stats_ = std::make_unique<stats::StatsManager>(clock_);
}

std::shared_ptr<StunInfoCollectorTrait> GlobalCtx::get_stun_info_collector() const {
  std::lock_guard lock(stun_mutex_);
  return stun_collector_;
}

void GlobalCtx::replace_stun_info_collector(std::shared_ptr<StunInfoCollectorTrait> collector) {
  {
    std::lock_guard lock(stun_mutex_);
    stun_collector_ = collector;
  }
  auto rebuilt = std::make_shared<IpCollector>(net_ns_, std::move(collector), stun_executor_, clock_);
  std::lock_guard lock(ip_collector_mutex_);
  ip_collector_ = std::move(rebuilt);
}

void GlobalCtx::stop_collector_tasks() {
  own_stun_collector_->stop_tasks();
  std::lock_guard lock(ip_collector_mutex_);
  ip_collector_->stop_tasks();
}

std::shared_ptr<IpCollector> GlobalCtx::get_ip_collector() const {
  std::lock_guard lock(ip_collector_mutex_);
  return ip_collector_;
}

std::int64_t GlobalCtx::unix_now() const {
  const auto since = clock_.wall_now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

bool GlobalCtx::is_pubkey_trusted(std::span<const std::uint8_t> pubkey, const std::string& network_name,
                                  TrustedKeyFilter filter) const {
  std::shared_ptr<const TrustedKeyMap> keys;
  {
    std::lock_guard lock(trusted_keys_mutex_);
    auto it = trusted_keys_.find(network_name);
    if (it == trusted_keys_.end()) return false;
    keys = it->second;
  }
  auto entry = keys->find(std::string(pubkey.begin(), pubkey.end()));
  if (entry == keys->end()) return false;
  if (filter != TrustedKeyFilter::Any && !entry->second.credential) return false;
  return !entry->second.expiry_unix || *entry->second.expiry_unix > unix_now();
}

bool GlobalCtx::is_credential_pubkey_trusted(std::span<const std::uint8_t> pubkey,
                                             const std::string& network_name) const {
  if (is_pubkey_trusted(pubkey, network_name, TrustedKeyFilter::Any)) return true;
  if (network_name != config_->get_network_identity().network_name) return false;
  return credential_manager_->has_unexpired_pubkey(velmora::base64_encode(pubkey), unix_now());
}

void GlobalCtx::set_trusted_keys(const std::string& network_name, TrustedKeyMap keys) {
  std::lock_guard lock(trusted_keys_mutex_);
  if (keys.empty()) {
    trusted_keys_.erase(network_name);
  } else {
    trusted_keys_[network_name] = std::make_shared<const TrustedKeyMap>(std::move(keys));
  }
}

std::string GlobalCtx::get_hostname() const {
  std::lock_guard lock(hostname_mutex_);
  return hostname_;
}

void GlobalCtx::set_hostname(std::string hostname) {
  std::lock_guard lock(hostname_mutex_);
  hostname_ = std::move(hostname);
}

void GlobalCtx::set_flags(::common::FlagsInConfig flags) {
  config_->set_flags(flags);
  recompute_feature_flags(flags);
  flags_.store(std::make_shared<const ::common::FlagsInConfig>(std::move(flags)));
  flags_version_.fetch_add(1, std::memory_order_acq_rel);
}

::common::PeerFeatureFlag GlobalCtx::get_feature_flags() const {
  std::lock_guard lock(feature_flags_mutex_);
  return feature_flags_;
}

void GlobalCtx::set_avoid_relay_data(bool avoid) {
  {
    std::lock_guard lock(feature_flags_mutex_);
    base_feature_flags_.set_avoid_relay_data(avoid);
  }
  recompute_feature_flags(*flags_.load());
}

void GlobalCtx::set_feature_flags(::common::PeerFeatureFlag base) {
  {
    std::lock_guard lock(feature_flags_mutex_);
    base_feature_flags_ = std::move(base);
    base_is_whole_ = true;
  }
  recompute_feature_flags(*flags_.load());
}

void GlobalCtx::set_ipv6_public_addr_provider(bool provider) {
  {
    std::lock_guard lock(feature_flags_mutex_);
    base_feature_flags_.set_ipv6_public_addr_provider(provider);
  }
  recompute_feature_flags(*flags_.load());
}

void GlobalCtx::recompute_feature_flags(const ::common::FlagsInConfig& flags) {
  std::lock_guard lock(feature_flags_mutex_);
  if (base_is_whole_) {
    ::common::PeerFeatureFlag f = base_feature_flags_;
    f.set_avoid_relay_data(base_feature_flags_.avoid_relay_data() || flags.disable_relay_data());
    feature_flags_ = std::move(f);
    return;
  }
  ::common::PeerFeatureFlag f;
  f.set_is_public_server(base_feature_flags_.is_public_server());
  f.set_avoid_relay_data(base_feature_flags_.avoid_relay_data() || flags.disable_relay_data());
  f.set_kcp_input(!flags.disable_kcp_input());
  f.set_no_relay_kcp(flags.disable_relay_kcp());
  f.set_support_conn_list_sync(true);
  f.set_quic_input(!flags.disable_quic_input());
  f.set_no_relay_quic(flags.disable_relay_quic());
  f.set_is_credential_peer(base_feature_flags_.is_credential_peer());
  f.set_need_p2p(flags.need_p2p());
  f.set_disable_p2p(flags.disable_p2p());
  f.set_ipv6_public_addr_provider(base_feature_flags_.ipv6_public_addr_provider());
  feature_flags_ = std::move(f);
}

void GlobalCtx::issue_event(GlobalCtxEvent event) {
  auto sent = event_bus_.send(event);
  if (sent) return;
  const std::string text = debug_string(event);
  velmora::log::event(velmora::log::Level::Warn, kTarget,
                      "Failed to send event: " + text + ", error: SendError(" + text +
                          "), receiver count: " + std::to_string(event_bus_.receiver_count()));
}

std::vector<velmora::net::Url> GlobalCtx::get_running_listeners() const {
  std::lock_guard lock(running_listeners_mutex_);
  return running_listeners_;
}

void GlobalCtx::add_running_listener(velmora::net::Url url) {
  std::lock_guard lock(running_listeners_mutex_);
  if (std::find(running_listeners_.begin(), running_listeners_.end(), url) != running_listeners_.end()) return;
  running_listeners_.push_back(std::move(url));
}

}  // namespace tarnwick::global_ctx
