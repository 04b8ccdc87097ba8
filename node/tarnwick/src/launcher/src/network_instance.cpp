#include "tarnwick/launcher/network_instance.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>

#include "tarnwick/common/conn_workers.hpp"
#include "tarnwick/common/instance_runtime.hpp"
#include "tarnwick/connector/connector_manage_rpc.hpp"
#include "tarnwick/instance/node_components.hpp"
#include "tarnwick/instance/subnet_proxy.hpp"
#include "tarnwick/launcher/stats_service.hpp"
#include "velmora/async/task.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::launcher {

namespace asio = boost::asio;
using VoidResult = velmora::Result<void, common::Error>;

struct NetworkInstance::Shared {
  std::shared_ptr<config::ConfigLoader> config;
  LaunchOptions options;
  std::atomic<bool> running{false};
  // Notified with each stop request; the instance's routine waits on it. A permit is kept, so a request made before
  // the routine waits is not lost. Shared with the thread: it outlives the thread's context, whose end abandons a
  // wait still queued here.
  const std::shared_ptr<velmora::async::Notifier> stop_signal = std::make_shared<velmora::async::Notifier>();
  std::shared_ptr<LauncherData> data = std::make_shared<LauncherData>();
  mutable std::shared_mutex api_mutex;  // guards api
  std::shared_ptr<InstanceApiService> api;
  mutable std::shared_mutex error_mutex;  // guards error
  std::optional<std::string> error;
};

namespace {

constexpr std::string_view kTarget = "tarnwick::launcher";
constexpr auto kPeerManagerWatch = std::chrono::seconds(10);
constexpr auto kPeerManagerPoll = std::chrono::milliseconds(10);
constexpr auto kPeerManagerGrace = std::chrono::milliseconds(100);
constexpr auto kWorkersDrain = std::chrono::seconds(2);

void ask_to_stop(NetworkInstance::Shared& shared) { shared.stop_signal->notify_one(); }

void record_event(LauncherData& data, global_ctx::GlobalCtxEvent event) {
  std::unique_lock events_lock(data.events_mutex);
  {
    std::shared_lock sender_lock(data.event_sender_mutex);
    (void)data.event_sender.send(event);  // nobody following is not a fault
  }
  data.events.push_front(EventRecord{local_now(), std::move(event)});
  if (data.events.size() > kKeptEvents) data.events.pop_back();
}

asio::awaitable<void> instance_event_recorder(std::weak_ptr<global_ctx::GlobalCtx> weak_ctx,
                                              global_ctx::EventReceiver events, std::shared_ptr<LauncherData> data) {
  for (;;) {
    auto item = co_await events.recv();
    if (item) {
      record_event(*data, std::move(item).value());
      continue;
    }
    if (item.error().code != velmora::async::RecvErrc::lagged) co_return;
    auto ctx = weak_ctx.lock();
    if (!ctx) co_return;
    // The dropped events are neither recorded nor passed on; recording resumes at the bus's end.
    events = ctx->subscribe();
  }
}

std::shared_ptr<InstanceApiService> make_api_service(const instance::Instance& inst, const std::string& version) {
  auto api = std::make_shared<InstanceApiService>();
  api->peer_manage = std::make_shared<peers::PeerManagerRpcService>(inst.peer_manager(), version);
  api->vpn_portal = std::make_shared<VpnPortalService>(inst.peer_manager(), inst.components().vpn_portal);
  const auto& parts = inst.components();
  api->config = std::make_shared<ConfigService>(
      inst.global_ctx(), std::make_shared<instance::InstanceConfigPatcher>(inst.global_ctx(), parts.socks5,
                                                                           inst.peer_manager(),
                                                                           parts.manual_connector, parts.acl_filter));
  api->port_forward = std::make_shared<PortForwardService>(inst.global_ctx());
  api->mapped_listener = std::make_shared<MappedListenerService>(inst.global_ctx());
  api->credential_manage = std::make_shared<peers::CredentialManageService>(inst.global_ctx());
  api->acl_manage = std::make_shared<peers::AclManageService>(inst.peer_manager());
  api->stats = std::make_shared<StatsService>(inst.global_ctx());
  if (auto adapter = std::dynamic_pointer_cast<instance::ConnectorManagerAdapter>(parts.manual_connector)) {
    api->connector_manage = std::make_shared<connector::ConnectorManageRpcHandler>(adapter->manager());
  }
  if (auto proxy = std::dynamic_pointer_cast<instance::SubnetProxyComponent>(parts.ip_proxy)) {
    api->tcp_proxies["tcp"] = proxy->make_listing_service();
  }
  if (auto center = std::dynamic_pointer_cast<instance::PeerCenterComponent>(parts.peer_center)) {
    api->peer_center = center->center()->make_query_service();
  }
  return api;
}

// The whole life of one instance on its scheduler: build, run, publish the services, wait for the stop signal,
// release.
asio::awaitable<VoidResult> instance_routine(std::shared_ptr<NetworkInstance::Shared> shared,
                                             std::shared_ptr<velmora::async::Notifier> stop_signal,
                                             asio::any_io_executor executor,
                                             std::shared_ptr<common::ConnWorkers> conn_workers,
                                             std::weak_ptr<peers::PeerManager>& peer_manager) {
  instance::Instance::Options options = shared->options.instance;
  options.conn_workers = std::move(conn_workers);
  auto created =
      instance::Instance::create(shared->config, executor, velmora::async::real_clock(), std::move(options));
  if (!created) co_return velmora::err(created.error());
  auto inst = std::move(created).value();
  peer_manager = inst->peer_manager();
  auto recorder = velmora::async::spawn(
      executor, instance_event_recorder(inst->global_ctx(), inst->global_ctx()->subscribe(), shared->data),
      "instance_event_recorder");
  auto run = co_await inst->run();
  if (!run) {
    recorder.reset();
    inst.reset();
    co_return velmora::err(run.error());
  }
  {
    std::unique_lock lock(shared->api_mutex);
    shared->api = make_api_service(*inst, shared->options.version);
  }
  co_await stop_signal->wait();
  // The STUN loops and the address refresh end with the stop, not later with the instance: they would go on
  // starting lookups while the instance's parts are released.
  inst->global_ctx()->stop_collector_tasks();
  recorder.reset();
  co_await inst->peer_manager()->clear_resources();
  inst.reset();
  co_return VoidResult{};
}

// A call of the management services runs on its caller's thread and holds the peer manager while it lasts; when
// the instance ends meanwhile, that call's release would close the peer manager's tasks on this scheduler after it
// is gone (and crash the node). So the scheduler waits, at most kPeerManagerWatch, until nobody else holds the peer
// manager, and lets it go itself.
asio::awaitable<void> release_peer_manager_here(std::weak_ptr<peers::PeerManager> weak) {
  auto& clock = velmora::async::real_clock();
  const auto deadline = clock.now() + kPeerManagerWatch;
  auto last = weak.lock();
  while (last && last.use_count() > 1 && clock.now() < deadline) co_await clock.sleep_for(kPeerManagerPoll);
  last.reset();
  if (weak.expired()) co_return;
  // Taken again by a call in between: once that lets go, its release is given time to finish here.
  while (!weak.expired() && clock.now() < deadline) co_await clock.sleep_for(kPeerManagerPoll);
  co_await clock.sleep_for(kPeerManagerGrace);
}

// The end of the connection workers, once the instance is gone: the cancelled tasks of its connections finish on
// them (they may still need this thread's reactor for that, so it keeps running meanwhile), at most kWorkersDrain.
asio::awaitable<void> drain_conn_workers(common::ConnWorkers* workers) {
  if (!workers) co_return;
  workers->release();
  auto& clock = velmora::async::real_clock();
  const auto deadline = clock.now() + kWorkersDrain;
  while (!workers->all_ended() && clock.now() < deadline) co_await clock.sleep_for(kPeerManagerPoll);
}

void instance_thread_main(std::shared_ptr<NetworkInstance::Shared> shared) {
  // The instance's own tasks run on this thread. With `multi_thread` the connections run on workers of their own,
  // each pinned to one for its life (see tarnwick/common/conn_workers.hpp). The tasks once kept to one strand of
  // a context that several threads ran: the other threads ran no work beside it, they only passed it between
  // threads, and a peer RPC round trip took 2-3 times as long as on one thread.
  std::optional<VoidResult> outcome;
  const auto flags = shared->config->get_flags();
  // Declared before the instance's context: destroyed after it, so that whatever that context still holds of a
  // connection is released while the workers' contexts exist. A refused thread ends the node (it cannot run).
  std::shared_ptr<common::ConnWorkers> workers;
  if (const std::size_t count = common::conn_worker_count(flags.multi_thread(), flags.multi_thread_count())) {
    workers = std::make_shared<common::ConnWorkers>(count);
  }
  {
    asio::io_context io(1);
    asio::any_io_executor executor = io.get_executor();
    auto stop_signal = shared->stop_signal;
    asio::co_spawn(
        executor,
        [](std::shared_ptr<NetworkInstance::Shared> s, std::shared_ptr<velmora::async::Notifier> signal,
           asio::any_io_executor ex, std::optional<VoidResult>* out, asio::io_context* context,
           std::shared_ptr<common::ConnWorkers> conn_workers) -> asio::awaitable<void> {
          std::weak_ptr<peers::PeerManager> peer_manager;
          try {
            *out = co_await instance_routine(std::move(s), std::move(signal), ex, conn_workers, peer_manager);
          } catch (const std::exception& e) {
            *out = velmora::err(common::Error::from_text(std::string("instance routine failed: ") + e.what()));
          }
          co_await release_peer_manager_here(std::move(peer_manager));
          co_await drain_conn_workers(conn_workers.get());
          conn_workers.reset();
          context->stop();
        }(shared, stop_signal, executor, &outcome, &io, workers),
        asio::detached);
    common::run_instance_runtime(io);
    // Nothing runs on the workers while this context releases what it holds.
    if (workers) workers->stop_and_join();
  }
  if (outcome && !*outcome) {
    std::unique_lock lock(shared->error_mutex);
    shared->error = outcome->error().debug_text();
  }
  shared->running.store(false);
  shared->data->stop_notifier->notify_one();
}

}  // namespace

std::string ConfigPermission::text() const {
  return std::string(read_only() ? "READ_ONLY" : "EDITABLE") + "|" + (no_delete() ? "NO_DELETE" : "DELETABLE");
}

NetworkInstance::NetworkInstance(std::shared_ptr<config::ConfigLoader> config, ConfigOrigin origin,
                                 LaunchOptions options)
    : config_(std::move(config)), origin_(std::move(origin)), options_(std::move(options)) {}

NetworkInstance::~NetworkInstance() {
  if (!shared_) return;
  ask_to_stop(*shared_);
  if (thread_.joinable()) thread_.join();
}

void NetworkInstance::start() {
  if (shared_) return;
  shared_ = std::make_shared<Shared>();
  shared_->config = config_;
  shared_->options = options_;
  running_config_ = config_->dump();
  shared_->running.store(true);
  {
    std::lock_guard lock(start_subscription_mutex_);
    start_subscription_ = subscribe_event();
  }
  try {
    thread_ = std::thread(instance_thread_main, shared_);
  } catch (const std::system_error& e) {
    {
      std::unique_lock lock(shared_->error_mutex);
      shared_->error = std::string("failed to spawn thread: ") + e.what();
    }
    VELMORA_LOG_ERROR(kTarget, "failed to spawn thread: {}", e.what());
    shared_->running.store(false);
    shared_->data->stop_notifier->notify_one();
  }
}

bool NetworkInstance::is_running() const { return shared_ && shared_->running.load(); }

std::shared_ptr<velmora::async::Notifier> NetworkInstance::get_stop_notifier() const {
  if (!shared_) return nullptr;
  return shared_->data->stop_notifier;
}

std::optional<global_ctx::EventReceiver> NetworkInstance::subscribe_event() const {
  if (!shared_) return std::nullopt;
  std::shared_lock lock(shared_->data->event_sender_mutex);
  return shared_->data->event_sender.subscribe();
}

std::optional<global_ctx::EventReceiver> NetworkInstance::take_start_subscription() {
  {
    std::lock_guard lock(start_subscription_mutex_);
    if (start_subscription_) {
      auto taken = std::move(start_subscription_);
      start_subscription_.reset();
      return taken;
    }
  }
  return subscribe_event();
}

std::vector<EventRecord> NetworkInstance::get_events() const {
  if (!shared_) return {};
  std::shared_lock lock(shared_->data->events_mutex);
  return {shared_->data->events.begin(), shared_->data->events.end()};
}

std::optional<std::string> NetworkInstance::get_latest_error_msg() const {
  if (!shared_) return std::nullopt;
  std::shared_lock lock(shared_->error_mutex);
  return shared_->error;
}

std::shared_ptr<InstanceApiService> NetworkInstance::get_api_service() const {
  if (!shared_) return nullptr;
  std::shared_lock lock(shared_->api_mutex);
  return shared_->api;
}

void NetworkInstance::request_stop() {
  if (shared_) ask_to_stop(*shared_);
}

}  // namespace tarnwick::launcher
