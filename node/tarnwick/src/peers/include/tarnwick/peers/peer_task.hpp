#pragma once
// One background task per wanted key (a peer, a peer with its NAT classification, ...), reconciled with a wish list
// that a launcher recomputes every pass. The launcher says which keys want a task and how to start one; the manager
// decides when a task is started, reaped, aborted and restarted, and logs each outcome. The hole punchers and the
// direct connector each run one manager; the log texts speak of hole punching for all of them.
//
// A pass: collect the keys; reap every entry whose key left the list or whose task has ended (aborting it if still
// running, awaiting it, logging a failure or an abort; success is silent), shrinking the table after each one; then
// start a task for every listed key without one, or, with an empty list and no task left, tell the launcher. Passes
// are 5 s apart counted from the end of a pass; a raised demand signal or wake() cuts the wait short, and a demand
// raised while a pass ran starts the next pass at once.
//
// Ownership: the manager owns the loop task, the loop owns the per-key tasks. Destroying the manager (or calling
// start() again) aborts the loop and with it every task, without any log line. Nothing of a key's history is kept:
// launchers that want back-off keep it themselves and leave such keys out of their list.
//
// Threads: the loop and the per-key tasks run on the executor given to start() (single-threaded or a strand). The
// clock, the launcher and its data must outlive the manager.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tarnwick/common/error.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/errors.hpp"
#include "velmora/async/notifier.hpp"
#include "velmora/async/sharded_map.hpp"
#include "velmora/async/task.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::peers {

// The peer manager's demand notifier (peer_manager.hpp).
struct P2pDemandSignal;

inline constexpr std::string_view kPeerTaskLogTarget = "tarnwick::peers::peer_task";
inline constexpr velmora::async::Duration kPeerTaskPeriod = std::chrono::seconds(5);

// What one per-key task ends with: success, or an error with its causes.
using PeerTaskResult = velmora::Result<void, common::Error>;
using PeerTaskHandle = velmora::async::TaskHandle<PeerTaskResult>;

// The debug form of a peer-id key: the decimal number. Other keys give theirs through an overload of
// peer_task_key_text found beside their type.
std::string peer_task_key_text(std::uint32_t peer_id);

// What a manager asks of its user. Every operation receives the launcher's shared data.
template <class Key, class Data>
class PeerTaskLauncher {
 public:
  virtual ~PeerTaskLauncher() = default;
  // The keys that want a task now, in the launcher's order; may be empty or hold a key twice.
  virtual boost::asio::awaitable<std::vector<Key>> collect_task_keys(std::shared_ptr<Data> data) = 0;
  // Starts the key's task on the instance's executor and hands over its handle.
  virtual boost::asio::awaitable<PeerTaskHandle> start_task(std::shared_ptr<Data> data, Key key) = 0;
  // A pass found nothing listed and no task left.
  virtual boost::asio::awaitable<void> on_all_tasks_done(std::shared_ptr<Data> data) = 0;
};

namespace peer_task_detail {

// `cancelled`: the loop itself was cancelled while it waited.
enum class WaitEnd { period, wake, demand, cancelled };

// The demand signal's version as the loop records it.
std::uint64_t demand_version(const P2pDemandSignal& demand);

// When `demand` (may be null) has not moved past `seen`, waits until the first of: kPeerTaskPeriod on `clock`, a
// wake-up of `wake`, a raise of `demand`; the ends are raced in a random order each time. Returns `demand` at once
// when its version already differs from `seen`: the check and the wait are one step, so a raise that comes between
// them still ends the wait.
boost::asio::awaitable<WaitEnd> wait_for_next_pass(velmora::async::Clock& clock, velmora::async::Notifier& wake,
                                                   P2pDemandSignal* demand, std::uint64_t seen);

// True when the launch event would be written (its key text is only built then).
bool launch_event_enabled();
void log_launch(const std::string& item);
// Logs how a reaped task ended: nothing for success, "hole punching task failed" for an error of the task,
// "hole punching task aborted" for a cancellation or an unexpected failure.
void log_outcome(const velmora::Result<PeerTaskResult, velmora::async::TaskError>& outcome);

}  // namespace peer_task_detail

template <class Key, class Data, class Hash = std::hash<Key>>
class PeerTaskManager {
 public:
  using Launcher = PeerTaskLauncher<Key, Data>;

  // `demand` may be null (then only the period and wake() end a wait).
  PeerTaskManager(std::shared_ptr<Launcher> launcher, std::shared_ptr<Data> data,
                  std::shared_ptr<P2pDemandSignal> demand, velmora::async::Clock& clock)
      : launcher_(std::move(launcher)),
        data_(std::move(data)),
        wake_(std::make_shared<velmora::async::Notifier>()),
        demand_(std::move(demand)),
        clock_(&clock) {}
  PeerTaskManager(const PeerTaskManager&) = delete;
  PeerTaskManager& operator=(const PeerTaskManager&) = delete;
  // Aborts the loop and every task it runs.
  ~PeerTaskManager() = default;

  // Starts the loop on `executor`; a loop started earlier is aborted with all its tasks.
  void start(const boost::asio::any_io_executor& executor) {
    auto loop = velmora::async::spawn(executor, run_loop(launcher_, data_, wake_, demand_, clock_),
                                      std::string(kPeerTaskLogTarget));
    velmora::async::TaskHandle<void> replaced;
    {
      std::lock_guard lock(loop_mutex_);
      replaced = std::exchange(loop_task_, std::move(loop));
    }
  }

  // Ends the loop's current wait (or, when it is not waiting, its next one) at once.
  void wake() { wake_->notify_one(); }
  // wake() for a task of the manager's user that may outlive the manager: after it, calling it does nothing.
  std::function<void()> waker() const {
    return [weak = std::weak_ptr<velmora::async::Notifier>(wake_)] {
      if (auto wake = weak.lock()) wake->notify_one();
    };
  }

  bool running() const {
    std::lock_guard lock(loop_mutex_);
    return loop_task_.valid() && !loop_task_.is_finished();
  }

 private:
  using RunningTasks = velmora::async::ShardedMap<Key, PeerTaskHandle, Hash>;
  static constexpr std::size_t kShards = 8;

  static boost::asio::awaitable<void> run_loop(std::shared_ptr<Launcher> launcher, std::shared_ptr<Data> data,
                                               std::shared_ptr<velmora::async::Notifier> wake,
                                               std::shared_ptr<P2pDemandSignal> demand,
                                               velmora::async::Clock* clock) {
    // Destroyed with the loop's frame: every task still listed is aborted with it.
    RunningTasks running(kShards);
    std::uint64_t seen_demand = demand ? peer_task_detail::demand_version(*demand) : 0;
    for (;;) {
      std::vector<Key> keys = co_await launcher->collect_task_keys(data);

      std::vector<Key> noted;
      running.for_each([&](const Key& key, const PeerTaskHandle& task) {
        if (task.is_finished() || std::find(keys.begin(), keys.end(), key) == keys.end()) noted.push_back(key);
      });
      for (const Key& key : noted) {
        if (std::optional<PeerTaskHandle> task = running.remove(key)) {
          task->cancel();
          peer_task_detail::log_outcome(co_await task->join());
        }
        running.shrink();
      }

      if (keys.empty()) {
        if (running.len() == 0) co_await launcher->on_all_tasks_done(data);
      } else {
        for (const Key& key : keys) {
          if (running.contains(key)) continue;
          if (peer_task_detail::launch_event_enabled()) peer_task_detail::log_launch(peer_task_key_text(key));
          PeerTaskHandle task = co_await launcher->start_task(data, key);
          // An entry that appeared meanwhile is replaced; its handle aborts its task as it goes.
          running.insert(key, std::move(task));
        }
      }
      keys.clear();

      const auto end = co_await peer_task_detail::wait_for_next_pass(*clock, *wake, demand.get(), seen_demand);
      if (end == peer_task_detail::WaitEnd::cancelled) co_return;
      if (end == peer_task_detail::WaitEnd::demand) seen_demand = peer_task_detail::demand_version(*demand);
    }
  }

  std::shared_ptr<Launcher> launcher_;
  std::shared_ptr<Data> data_;
  std::shared_ptr<velmora::async::Notifier> wake_;
  std::shared_ptr<P2pDemandSignal> demand_;
  velmora::async::Clock* clock_;
  mutable std::mutex loop_mutex_;
  velmora::async::TaskHandle<void> loop_task_;
};

}  // namespace tarnwick::peers
