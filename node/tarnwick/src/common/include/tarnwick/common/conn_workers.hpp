#pragma once
// The worker threads of an instance that runs with `multi_thread`, and the rule that pins each peer connection to
// one of them.
//
// Design: one io_context per worker thread, and every peer connection lives on one thread for its whole life (its
// receive loop with the decryption of its packets, the forward task of its send queue with the encryption, its
// pinger). The instance's other tasks (peer manager, route, NIC, listeners, RPC) stay on the instance thread. The
// two sides meet only where the connection already meets the rest of the node: its packet channel into the peer
// manager's receive task, its send queue, its close notifier and its counters, all made for any thread. So the
// per-packet work of many peers spreads over the workers while no code of the peer manager runs on two threads.
//
// The instance thread takes the first connection (Turns::InstanceThreadFirst): a connection there hands its packets
// to the receive pipeline in place, while one on a worker pays a hand-over between threads per received packet (the
// worker to the receive task). So a node with one connection, the single flow of a laptop and its peer, runs as
// fast as on one thread. The second and later connections go to the workers alone, in turn: the instance thread
// already carries the receive pipeline of every connection, and each connection it took besides (its decryption
// and its loop) held back all the others.
//
// Threads: pick() may be called from any thread; the rest from the thread that owns the object. The contexts must
// outlive every task spawned on them: the owner keeps this object until the instance's own context is gone.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tarnwick::common {

// The number of connection workers the flags ask for: none with `multi_thread` off (every task on the instance
// thread), else `multi_thread_count` but at least 2.
std::size_t conn_worker_count(bool multi_thread, std::uint32_t multi_thread_count);

// The instance's workers are named this and their number from 1 ("tw-conn-1", ...), as /proc/<pid>/task/<tid>/comm
// shows them.
inline constexpr std::string_view kConnWorkerNamePrefix = "tw-conn-";

class ConnWorkers {
 public:
  // Starts `count` threads named `name_prefix` and their number from 1 (cut to the system's 15 characters), each
  // running a context of its own that waits for work; returns once every thread runs. Throws std::system_error
  // when the system refuses a thread or an event queue.
  // Which threads new connections go to: the instance's own thread for the first and then each worker in turn
  // (each but the first, which runs the UDP receive loop, once the I/O loops are on workers), or the workers alone
  // (for measuring what a connection on a worker costs).
  enum class Turns { InstanceThreadFirst, WorkersOnly };
  explicit ConnWorkers(std::size_t count, std::string name_prefix = std::string(kConnWorkerNamePrefix),
                       Turns turns = Turns::InstanceThreadFirst);
  // Stops the workers (what they still hold is released with their contexts, here).
  ~ConnWorkers();
  ConnWorkers(const ConnWorkers&) = delete;
  ConnWorkers& operator=(const ConnWorkers&) = delete;

  std::size_t size() const { return workers_.size(); }
  // The workers' kernel thread ids (for /proc/self/task/<tid>, CPU affinity), in the order of their names.
  std::vector<int> thread_ids() const;
  // The executor of the next connection: `instance` (the instance thread's) or a worker's, by the turns above;
  // always `instance` when there are no workers.
  boost::asio::any_io_executor pick(const boost::asio::any_io_executor& instance);
  // The executor of worker `index` (from 0, below size()), for work beside the connections that must not run on
  // the instance thread (a test node's interface writer).
  boost::asio::any_io_executor executor_of(std::size_t index) const;
  // Whether the node-wide I/O loops (the UDP listeners' receive loop on the first worker, a test node's interface
  // writer on the last) leave the instance thread: only with more workers than the default two. The first
  // connection runs on the instance thread, and a loop of its datagrams on another thread costs it a hand-over
  // between threads per packet each way: with the default flags a node with one peer, the common case, would be
  // slower than on one thread. A node given more workers is meant for many peers, whose work the instance thread
  // alone could not carry with those loops beside it.
  bool io_loops_on_workers() const { return workers_.size() >= kIoLoopWorkersFrom; }
  // The index of the worker whose thread calls this (of whichever ConnWorkers), or kNotAWorker.
  static std::size_t current_index();
  static constexpr std::size_t kNotAWorker = static_cast<std::size_t>(-1);
  static constexpr std::size_t kIoLoopWorkersFrom = 3;

  // For the end of the instance: from now on a worker ends as soon as it is out of work (its connections' tasks
  // done or cancelled). True once every worker has ended.
  void release();
  bool all_ended() const;
  // Stops the workers that are still running and waits for every thread.
  void stop_and_join();

 private:
  struct Worker {
    boost::asio::io_context io{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
    std::atomic<bool> ended{false};
    std::atomic<int> tid{0};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers_;
  const Turns turns_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace tarnwick::common
