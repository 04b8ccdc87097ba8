/*
 * Runs a fixed set of threads, each with its own io_context, and hands out their executors so that
 * connections are spread over them. The constructor returns once each thread has published its id.
 * Shutdown is either gentle, with release dropping the work guards and all_ended polled, or
 * immediate through stop_and_join.
 */
#include "tarnwick/common/conn_workers.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <boost/asio/post.hpp>

#include "tarnwick/common/instance_runtime.hpp"

namespace tarnwick::common {

// Zero means no workers. Otherwise there are at least two, so a setting of 1 gives 2, and pick
// still has a worker to share out after setting the first aside.
std::size_t conn_worker_count(bool multi_thread, std::uint32_t multi_thread_count) {
  if (!multi_thread) return 0;
  return std::max<std::size_t>(2, multi_thread_count);
}

namespace {

thread_local std::size_t t_worker_index = ConnWorkers::kNotAWorker;

}  // namespace

std::size_t ConnWorkers::current_index() { return t_worker_index; }

ConnWorkers::ConnWorkers(std::size_t count, std::string name_prefix, Turns turns) : turns_(turns) {
  // With the room reserved, push_back cannot throw after a thread has started, and the handler
  // below joins only workers already in the list.
  workers_.reserve(count);
  try {
    for (std::size_t i = 0; i < count; ++i) {
      auto worker = std::make_unique<Worker>();
      velmora::async::make_reactor(worker->io);
      // The guard keeps the loop from returning while it has no work.
      worker->guard.emplace(worker->io.get_executor());
      Worker* w = worker.get();
      const std::string name = name_prefix + std::to_string(i + 1);
      w->thread = std::thread([w, name, i] {
        (void)::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        t_worker_index = i;
        // The id is 0 until the thread runs; the constructor waits for this store.
        w->tid.store(static_cast<int>(::gettid()), std::memory_order_release);
        run_instance_runtime(w->io);
        w->ended.store(true, std::memory_order_release);
      });
      workers_.push_back(std::move(worker));
    }
    for (const auto& w : workers_) {
      while (w->tid.load(std::memory_order_acquire) == 0) std::this_thread::yield();
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, and destroying a joinable thread
    // would end the process.
    stop_and_join();
    throw;
  }
}

ConnWorkers::~ConnWorkers() { stop_and_join(); }

boost::asio::any_io_executor ConnWorkers::pick(const boost::asio::any_io_executor& instance) {
  if (workers_.empty()) return instance;
  const std::size_t turn = next_.fetch_add(1, std::memory_order_relaxed);
  if (turns_ == Turns::WorkersOnly) return workers_[turn % workers_.size()]->io.get_executor();
  if (turn == 0) return instance;
  // With the I/O loops on workers, the first worker carries the UDP receive loop of every connection: the
  // connections take the others in turn.
  const std::size_t skip = io_loops_on_workers() ? 1 : 0;
  // With three workers and one skipped, turns 1, 2 and 3 give indexes 1, 2 and 1.
  return workers_[skip + (turn - 1) % (workers_.size() - skip)]->io.get_executor();
}

boost::asio::any_io_executor ConnWorkers::executor_of(std::size_t index) const {
  return workers_.at(index)->io.get_executor();
}

std::vector<int> ConnWorkers::thread_ids() const {
  std::vector<int> ids;
  for (const auto& w : workers_) ids.push_back(w->tid.load(std::memory_order_acquire));
  return ids;
}

void ConnWorkers::release() {
  for (auto& w : workers_) {
    // The reset is posted so that it runs on the worker's own loop.
    boost::asio::post(w->io, [guard = &w->guard] { guard->reset(); });
  }
}

bool ConnWorkers::all_ended() const {
  return std::all_of(workers_.begin(), workers_.end(),
                     [](const auto& w) { return w->ended.load(std::memory_order_acquire); });
}

void ConnWorkers::stop_and_join() {
  // All loops are told to stop before the first join, so they wind down together.
  for (auto& w : workers_) w->io.stop();
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

}  // namespace tarnwick::common
