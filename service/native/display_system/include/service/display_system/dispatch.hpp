#pragma once
// Dispatch queues of the display system: serial queues that run one task at a time, each on a thread of its own,
// and the main queue, the one queue whose thread is the process's "main thread" (event taps, display
// reconfiguration callbacks, drag sessions and the privacy monitor run there).
//
// Threads: every method may be called from any thread. `sync` called on the queue's own thread runs the task at
// once (a serial queue cannot wait for itself). Delays run on the dispatch clock: the real clock unless a test set
// a ManualClock, whose advance() then releases the delayed tasks to their queues.

#include <functional>
#include <memory>
#include <string>

#include "velmora/async/clock.hpp"

namespace service::display_system {

class DispatchQueue {
 public:
  virtual ~DispatchQueue() = default;
  virtual void async(std::function<void()> task) = 0;
  virtual void after(velmora::async::Duration delay, std::function<void()> task) = 0;
  // Runs the task on the queue and returns when it has run.
  virtual void sync(const std::function<void()>& task) = 0;
  virtual bool is_current() const = 0;
};

// A new serial queue. Dropping the last reference lets the queue finish the task it runs; tasks still queued or
// delayed are dropped.
std::shared_ptr<DispatchQueue> create_serial_queue(std::string label);

// The main queue; made on first use, lives until the process ends.
DispatchQueue& main_queue();

// The clock of every queue's delays and of the display system's own time stamps; null restores the real clock.
void set_dispatch_clock(velmora::async::Clock* clock);
velmora::async::Clock& dispatch_clock();

}  // namespace service::display_system
