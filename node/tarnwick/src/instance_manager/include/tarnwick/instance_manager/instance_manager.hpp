#pragma once
// The node's instances by id: runs an instance from a configuration (each on its own thread through the launcher),
// notices when one stops (its stop handler logs and keeps its error), writes every instance event to the log, and
// lets the main flow wait until no instance runs and no keep-alive guard is held.
//
// Threads: every operation may be called from any thread; stop handlers and event logs run on the executor of the
// thread that called run_network_instance. No lock is held across a wait: running information is gathered from
// copied shares of the instances, and instances leave the sharded map under their shard's lock but are released
// (which blocks until their thread ends) after it, on the blocking pool when asked from a task.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tarnwick/common/error.hpp"
#include "tarnwick/common/uuid.hpp"
#include "tarnwick/instance_manager/instance_map.hpp"
#include "tarnwick/launcher/network_instance.hpp"
#include "velmora/async/notifier.hpp"
#include "velmora/async/task.hpp"

namespace tarnwick::instance_manager {

using launcher::ConfigOrigin;
using launcher::NetworkInstance;
using InstancePtr = std::shared_ptr<NetworkInstance>;
using RunningInfo = ::api::manage::NetworkInstanceRunningInfo;

class NetworkInstanceManager;

// While a guard exists, wait() does not complete.
class ManagerKeepAliveGuard {
 public:
  ~ManagerKeepAliveGuard();
  ManagerKeepAliveGuard(const ManagerKeepAliveGuard&) = delete;
  ManagerKeepAliveGuard& operator=(const ManagerKeepAliveGuard&) = delete;

 private:
  friend class NetworkInstanceManager;
  ManagerKeepAliveGuard(std::shared_ptr<void> token, std::shared_ptr<velmora::async::Notifier> notifier)
      : token_(std::move(token)), notifier_(std::move(notifier)) {}
  std::shared_ptr<void> token_;
  std::shared_ptr<velmora::async::Notifier> notifier_;
};

class NetworkInstanceManager : public std::enable_shared_from_this<NetworkInstanceManager> {
 public:
  static std::shared_ptr<NetworkInstanceManager> create(std::optional<std::filesystem::path> config_dir = std::nullopt,
                                                        launcher::LaunchOptions options = {});
  ~NetworkInstanceManager();

  // Starts the instance of `config` and its stop handler on `executor`; fails with "instance {} already exists"
  // when the id is taken, and "instance {} not found" when it was deleted before its handler could start.
  velmora::Result<common::Uuid, common::Error> run_network_instance(std::shared_ptr<config::ConfigLoader> config,
                                                                   ConfigOrigin origin,
                                                                   const boost::asio::any_io_executor& executor);
  // Completes once no instance runs and no guard is held.
  boost::asio::awaitable<void> wait();
  std::unique_ptr<ManagerKeepAliveGuard> keep_alive();
  // Running information by id; instances that stopped with an error are reported by their error alone.
  boost::asio::awaitable<std::map<common::Uuid, RunningInfo>> collect_running_infos();

  InstancePtr instance_map_get(const common::Uuid& id) const;
  // Ascending order.
  std::vector<common::Uuid> list_instance_ids() const;
  // Removes the instances (stopping them; this blocks until their threads end) and their kept errors, compacting
  // both maps; returns the ids left, in ascending order (as list_instance_ids).
  std::vector<common::Uuid> delete_instances_by_id(const std::vector<common::Uuid>& ids);
  // The same from a task: the instances are released on the blocking pool.
  boost::asio::awaitable<std::vector<common::Uuid>> delete_instances_by_id_async(std::vector<common::Uuid> ids);
  std::optional<std::string> instance_error_message(const common::Uuid& id) const;
  const std::optional<std::filesystem::path>& config_dir() const { return config_dir_; }

 private:
  struct StopTask {
    std::uint64_t serial = 0;
    velmora::async::TaskHandle<void> handle;
  };
  NetworkInstanceManager(std::optional<std::filesystem::path> config_dir, launcher::LaunchOptions options);
  static boost::asio::awaitable<void> instance_stop_handler(std::weak_ptr<NetworkInstanceManager> weak, common::Uuid id,
                                                            std::uint64_t serial,
                                                            std::shared_ptr<velmora::async::Notifier> stopped,
                                                            std::optional<global_ctx::EventReceiver> events,
                                                            boost::asio::any_io_executor executor);
  bool any_running() const;
  void add_error_entries(std::map<common::Uuid, RunningInfo>& out) const;

  IdMap<InstancePtr> instances_;  // an instance's shard is read-locked before an error shard, never the reverse
  mutable std::mutex stop_tasks_mutex_;  // guards stop_tasks_, next_serial_
  std::map<common::Uuid, StopTask> stop_tasks_;
  std::uint64_t next_serial_ = 0;
  std::shared_ptr<velmora::async::Notifier> stop_check_ = std::make_shared<velmora::async::Notifier>();
  IdMap<std::string> errors_;
  std::optional<std::filesystem::path> config_dir_;
  std::shared_ptr<int> keep_alive_token_ = std::make_shared<int>(0);
  launcher::LaunchOptions options_;
};

}  // namespace tarnwick::instance_manager
