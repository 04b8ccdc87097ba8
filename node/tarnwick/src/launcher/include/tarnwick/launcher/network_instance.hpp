#pragma once
// One network instance as the instance manager keeps it: its configuration, where that came from, and once started
// its launcher: a thread of its own that runs the instance's tasks (with `multi_thread` also the connection workers
// its connections are spread over; see instance_thread_main), the running and stop flags, the slot of its
// management services, its last error, the ring of its 20 most recent events with their local times, and a
// re-broadcast of its events for the event log.
//
// A stop request wakes the instance's routine at once (a notifier, not a poll of the stop flag: an idle instance
// wakes for nothing); releasing a NetworkInstance asks it to stop and blocks until its thread has ended.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/common/error.hpp"
#include "tarnwick/config/config_loader.hpp"
#include "tarnwick/instance/instance.hpp"
#include "tarnwick/launcher/api_service.hpp"
#include "tarnwick/launcher/event_record.hpp"
#include "velmora/async/broadcast.hpp"
#include "velmora/async/notifier.hpp"

namespace tarnwick::launcher {

inline constexpr std::size_t kKeptEvents = 20;
inline constexpr std::size_t kEventRebroadcastCapacity = 16;

// READ_ONLY (1): the node never rewrites the file; NO_DELETE (2): the node never removes it.
struct ConfigPermission {
  static constexpr std::uint32_t kReadOnly = 1;
  static constexpr std::uint32_t kNoDelete = 2;
  std::uint32_t bits = 0;
  bool read_only() const { return (bits & kReadOnly) != 0; }
  bool no_delete() const { return (bits & kNoDelete) != 0; }
  // "READ_ONLY|NO_DELETE", "EDITABLE|DELETABLE", ...
  std::string text() const;
};

struct ConfigOrigin {
  std::optional<std::filesystem::path> path;
  ConfigPermission permission;
};

struct LauncherData {
  std::shared_ptr<velmora::async::Notifier> stop_notifier = std::make_shared<velmora::async::Notifier>();
  mutable std::shared_mutex events_mutex;  // guards events; taken before event_sender_mutex
  std::deque<EventRecord> events;
  mutable std::shared_mutex event_sender_mutex;  // guards event_sender
  velmora::async::BroadcastSender<global_ctx::GlobalCtxEvent> event_sender =
      velmora::async::broadcast<global_ctx::GlobalCtxEvent>(kEventRebroadcastCapacity).first;
};

struct LaunchOptions {
  // The node's version text for the node information.
  std::string version;
  instance::Instance::Options instance;
};

class NetworkInstance {
 public:
  NetworkInstance(std::shared_ptr<config::ConfigLoader> config, ConfigOrigin origin, LaunchOptions options = {});
  ~NetworkInstance();
  NetworkInstance(const NetworkInstance&) = delete;
  NetworkInstance& operator=(const NetworkInstance&) = delete;

  // Starts the instance thread (once). A thread the system refuses becomes the instance's error.
  void start();
  bool is_running() const;
  std::shared_ptr<velmora::async::Notifier> get_stop_notifier() const;
  std::optional<global_ctx::EventReceiver> subscribe_event() const;
  // The subscription made before the instance thread started, so that it has every event from the first (the
  // listeners coming up are issued while the starter is still busy with its map); handed out once, later calls get
  // a fresh subscription as subscribe_event does. Nothing before a start.
  std::optional<global_ctx::EventReceiver> take_start_subscription();
  // Newest first; deep copies.
  std::vector<EventRecord> get_events() const;
  std::optional<std::string> get_latest_error_msg() const;
  std::shared_ptr<InstanceApiService> get_api_service() const;
  // The running information of the instance (see running_info.hpp); runs on the caller's scheduler.
  boost::asio::awaitable<velmora::Result<::api::manage::NetworkInstanceRunningInfo, common::Error>>
  get_running_info() const;
  // Asks the instance to stop (without waiting).
  void request_stop();

  const ConfigOrigin& config_origin() const { return origin_; }
  const std::shared_ptr<config::ConfigLoader>& config() const { return config_; }
  // The configuration as TOML, rendered at start (empty before).
  const std::string& running_config() const { return running_config_; }

  struct Shared;  // what the instance thread holds

 private:
  std::shared_ptr<config::ConfigLoader> config_;
  ConfigOrigin origin_;
  LaunchOptions options_;
  std::string running_config_;
  std::shared_ptr<Shared> shared_;  // present once started
  std::mutex start_subscription_mutex_;  // guards start_subscription_
  std::optional<global_ctx::EventReceiver> start_subscription_;
  std::thread thread_;
};

}  // namespace tarnwick::launcher
