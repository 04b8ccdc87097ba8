#pragma once
// A task set shared by a long-lived component and a detached reaper that takes finished tasks out of it, so that
// finished tasks do not pile up while the component runs.
//
// The component holds the only strong references; the reaper holds a weak one and ends once the set is gone.
// Destroying the set cancels every task still in it. Tasks run on the set's executor, which must be
// single-threaded or a strand (an instance on several threads gives its components strands).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "velmora/async/clock.hpp"
#include "velmora/async/notifier.hpp"
#include "velmora/async/task.hpp"

namespace tarnwick::common {

class JoinSet {
 public:
  explicit JoinSet(boost::asio::any_io_executor executor);
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;

  // Starts `task` on the set's executor.
  void spawn(boost::asio::awaitable<void> task, std::string name = "task");
  // Takes every finished task out without waiting (its outcome, a failure included, is discarded; failures still
  // reach the task failure logger); returns how many.
  std::size_t take_finished();
  // Tasks in the set, finished or not.
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Notified once per finished task; it outlives the set for whoever waits on it.
  const std::shared_ptr<velmora::async::Notifier>& finished() const { return finished_; }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<velmora::async::Notifier> finished_ = std::make_shared<velmora::async::Notifier>();
  mutable std::mutex mutex_;  // guards tasks_
  std::list<velmora::async::TaskHandle<void>> tasks_;
};

using SharedJoinSet = std::shared_ptr<JoinSet>;

// Starts the detached reaper of `set` on `executor`: every second it opens a window of five seconds in which it
// takes finished tasks out as they finish, and once the set is gone it logs "joinset task exit" (debug, field `o`)
// and ends. `origin` names the owner in the log.
void join_joinset_background(const boost::asio::any_io_executor& executor, const SharedJoinSet& set,
                             std::string origin, velmora::async::Clock& clock = velmora::async::real_clock());

}  // namespace tarnwick::common
