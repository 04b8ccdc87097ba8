#include "tarnwick/instance_manager/instance_manager.hpp"

#include "tarnwick/instance_manager/event_log.hpp"
#include "velmora/async/blocking_pool.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::instance_manager {
namespace {

namespace asio = boost::asio;
using common::Error;

velmora::async::BlockingPool& release_pool() {
  static velmora::async::BlockingPool pool(2);
  return pool;
}

}  // namespace

ManagerKeepAliveGuard::~ManagerKeepAliveGuard() {
  token_.reset();
  notifier_->notify_one();
}

std::shared_ptr<NetworkInstanceManager> NetworkInstanceManager::create(std::optional<std::filesystem::path> config_dir,
                                                                       launcher::LaunchOptions options) {
  return std::shared_ptr<NetworkInstanceManager>(new NetworkInstanceManager(std::move(config_dir), std::move(options)));
}

NetworkInstanceManager::NetworkInstanceManager(std::optional<std::filesystem::path> config_dir,
                                               launcher::LaunchOptions options)
    : config_dir_(std::move(config_dir)), options_(std::move(options)) {}

NetworkInstanceManager::~NetworkInstanceManager() {
  auto instances = instances_.take_all();
  for (auto& inst : instances) inst->request_stop();  // all stop together, then each is joined
  instances.clear();
  std::map<common::Uuid, StopTask> tasks;
  {
    std::lock_guard lock(stop_tasks_mutex_);
    tasks.swap(stop_tasks_);
  }
}

velmora::Result<common::Uuid, Error> NetworkInstanceManager::run_network_instance(
    std::shared_ptr<config::ConfigLoader> config, ConfigOrigin origin, const asio::any_io_executor& executor) {
  const auto id = config->get_id();
  if (instances_.contains(id)) return velmora::err(Error::from_text("instance " + common::to_string(id) + " already exists"));
  auto inst = std::make_shared<NetworkInstance>(std::move(config), std::move(origin), options_);
  inst->start();
  auto replaced = instances_.insert(id, inst);
  replaced.reset();  // with no shard locked: it joins the replaced instance's thread
  if (!executor) {
    return velmora::err(Error::from_static("no task scheduler found, the instance's stop handler cannot be started"));
  }
  auto current = instance_map_get(id);
  if (!current) return velmora::err(Error::from_text("instance " + common::to_string(id) + " not found"));
  auto stopped = current->get_stop_notifier();
  // Subscribed before the instance's thread started: its first events come while this thread is still here.
  auto events = current->take_start_subscription();
  current.reset();
  std::uint64_t serial;
  {
    std::lock_guard lock(stop_tasks_mutex_);
    serial = ++next_serial_;
  }
  auto handle = velmora::async::spawn(
      executor, instance_stop_handler(weak_from_this(), id, serial, std::move(stopped), std::move(events), executor),
      "instance_stop_handler");
  velmora::async::TaskHandle<void> previous;
  {
    std::lock_guard lock(stop_tasks_mutex_);
    auto& slot = stop_tasks_[id];
    previous = std::move(slot.handle);
    slot = StopTask{serial, std::move(handle)};
  }
  previous.cancel();
  return id;
}

asio::awaitable<void> NetworkInstanceManager::instance_stop_handler(std::weak_ptr<NetworkInstanceManager> weak,
                                                                    common::Uuid id, std::uint64_t serial,
                                                                    std::shared_ptr<velmora::async::Notifier> stopped,
                                                                    std::optional<global_ctx::EventReceiver> events,
                                                                    asio::any_io_executor executor) {
  if (!stopped) co_return;
  velmora::async::TaskHandle<void> event_log;
  if (events) {
    event_log = handle_event(executor, id, std::move(*events), [weak, id]() -> std::optional<global_ctx::EventReceiver> {
      auto manager = weak.lock();
      if (!manager) return std::nullopt;
      auto inst = manager->instance_map_get(id);
      if (!inst) return std::nullopt;
      return inst->subscribe_event();
    });
  }
  co_await stopped->wait();
  auto manager = weak.lock();
  if (!manager) co_return;
  // The error is kept while the instance's shard is read-locked, so a deletion of the instance (which write-locks
  // that shard before it drops the kept errors) cannot come between and leave the text behind.
  (void)manager->instances_.read(id, [&](const InstancePtr& inst) {
    if (auto error = inst->get_latest_error_msg()) {
      velmora::log::event(velmora::log::Level::Error, "CORE", "instance " + common::to_string(id) + " stopped",
                          {{"error", *error}});
      (void)manager->errors_.insert(id, *error);
    }
  });
  manager->stop_check_->notify_one();
  velmora::async::TaskHandle<void> own;
  {
    std::lock_guard lock(manager->stop_tasks_mutex_);
    auto it = manager->stop_tasks_.find(id);
    // A handler of an earlier run under the same id removes only its own entry.
    if (it != manager->stop_tasks_.end() && it->second.serial == serial) {
      own = std::move(it->second.handle);
      manager->stop_tasks_.erase(it);
    }
  }
  own.detach();  // this very task: let it finish
  event_log.reset();
}

bool NetworkInstanceManager::any_running() const {
  bool running = false;
  instances_.for_each([&running](const common::Uuid&, const InstancePtr& inst) { running = running || inst->is_running(); });
  return running;
}

asio::awaitable<void> NetworkInstanceManager::wait() {
  for (;;) {
    if (!any_running() && keep_alive_token_.use_count() == 1) co_return;
    co_await stop_check_->wait();
  }
}

std::unique_ptr<ManagerKeepAliveGuard> NetworkInstanceManager::keep_alive() {
  return std::unique_ptr<ManagerKeepAliveGuard>(new ManagerKeepAliveGuard(keep_alive_token_, stop_check_));
}

asio::awaitable<std::map<common::Uuid, RunningInfo>> NetworkInstanceManager::collect_running_infos() {
  std::vector<std::pair<common::Uuid, InstancePtr>> shares;
  instances_.for_each([&shares](const common::Uuid& id, const InstancePtr& inst) { shares.emplace_back(id, inst); });
  std::map<common::Uuid, RunningInfo> out;
  // (No structured binding across the await: the compiler mishandles its lifetime in a coroutine frame.)
  for (std::size_t i = 0; i < shares.size(); ++i) {
    auto info = co_await shares[i].second->get_running_info();
    if (info) out[shares[i].first] = std::move(info).value();
  }
  // Shares copied for the waits above are released on the blocking pool: the last one blocks on its thread.
  co_await release_pool().run([&shares] { shares.clear(); });  // (see delete_instances_by_id_async)
  add_error_entries(out);
  co_return out;
}

void NetworkInstanceManager::add_error_entries(std::map<common::Uuid, RunningInfo>& out) const {
  errors_.for_each([&out](const common::Uuid& id, const std::string& text) {
    RunningInfo only_error;
    only_error.set_error_msg(text);
    out[id] = std::move(only_error);
  });
}

InstancePtr NetworkInstanceManager::instance_map_get(const common::Uuid& id) const {
  return instances_.get(id).value_or(nullptr);
}

std::vector<common::Uuid> NetworkInstanceManager::list_instance_ids() const { return instances_.ids(); }

std::vector<common::Uuid> NetworkInstanceManager::delete_instances_by_id(const std::vector<common::Uuid>& ids) {
  auto removed = instances_.take(ids);
  (void)errors_.take(ids);
  for (auto& inst : removed) inst->request_stop();
  removed.clear();  // joins each thread, outside every lock
  return list_instance_ids();
}

asio::awaitable<std::vector<common::Uuid>> NetworkInstanceManager::delete_instances_by_id_async(
    std::vector<common::Uuid> ids) {
  // The job refers to the frame's own locals: a lambda holding moved captures as a temporary of the await
  // expression is destroyed twice by the compiler's coroutine lowering.
  auto self = shared_from_this();
  std::vector<common::Uuid> left;
  co_await release_pool().run([&] { left = self->delete_instances_by_id(ids); });
  co_return left;
}

std::optional<std::string> NetworkInstanceManager::instance_error_message(const common::Uuid& id) const {
  return errors_.get(id);
}

}  // namespace tarnwick::instance_manager
