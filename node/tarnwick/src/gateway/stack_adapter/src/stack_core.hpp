#pragma once
// The stack's state, touched in jobs of the library, and the one way a caller waits for it.
//
// Everything here except StackCore's input queue and counters is touched only inside jobs of the library (under
// its lock, see StackThread). A StackCore is deleted in a job of its own, after every job that holds it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "lwip.hpp"
#include "stack_thread.hpp"
#include "stack_window_scale.hpp"
#include "tarnwick/gateway/stack_net.hpp"

namespace tarnwick::gateway::detail {

// One side (receive or send) of a socket on which at most one step waits.
struct WaitSlot {
  std::function<void()> retry;  // runs the waiting step again
  std::function<void()> abort;  // ends it with StackErrc::aborted
  std::uint64_t id = 0;
  // The woken step runs again from its caller's executor, after the job that woke it (see stack_step); else at once,
  // inside that job.
  bool retry_later = false;

  void wake() {
    if (!retry) return;
    auto step = std::move(retry);
    retry = nullptr;
    abort = nullptr;
    step();
  }
  void abort_waiter() {
    if (!abort) return;
    auto end = std::move(abort);
    retry = nullptr;
    abort = nullptr;
    end();
  }
};

std::uint64_t next_wait_id();

// How a value given inside a job goes to the step's caller: posted at once, or posted once the job's packets are
// with their stacks' owners, so that their pump, woken as the job ends, takes its turn of the executor first. A
// connection's opening steps take the second: its SYN, and the handshake's ACK with the bytes queued before it, leave
// before the caller's next steps run instead of after them. Writes and shutdowns keep the first: resumed behind the
// pump, they made a forward's fresh connections slower, not faster.
enum class StepResume { at_once, after_output };

// Runs `attempt` (std::optional<R>() as a job of the library: first on the caller's thread) until it gives a
// value, waiting on `slot` in between, and resumes the caller on its executor with that value. `keep` holds whatever `slot` lives in. Cancelling the
// caller ends the wait with `aborted_value()`.
template <class R, class Attempt, class Aborted>
boost::asio::awaitable<R> stack_step(std::shared_ptr<void> keep, WaitSlot* slot, Attempt attempt,
                                     Aborted aborted_value, StepResume resume = StepResume::at_once) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      [keep = std::move(keep), slot, attempt = std::move(attempt), aborted_value, resume](auto handler) mutable {
        using Handler = std::decay_t<decltype(handler)>;
        struct Op {
          std::optional<Handler> handler;
          boost::asio::any_io_executor executor;
          boost::asio::cancellation_slot cancel_slot;
          std::uint64_t id = next_wait_id();
          bool done = false;       // in jobs only
          bool cancelled = false;  // in jobs only: the caller asked to stop while a retry was on its way
          // In jobs only: the running job is a retry on the caller's own executor, which hands the value to the
          // caller itself once the job is over (`ready`), instead of a post and another turn of that executor.
          bool resume_after_job = false;
          std::optional<R> ready;
          bool after_output = false;  // StepResume::after_output
          std::optional<R> handed;    // the value while its post waits for the end of the job

          void complete(std::shared_ptr<Op> self, R value) {
            if (done) return;
            done = true;
            if (resume_after_job) {
              ready.emplace(std::move(value));
              return;
            }
            if (after_output && StackThread::inside_job()) {
              handed.emplace(std::move(value));
              StackThread::get().after_output(&Op::post_handed, std::move(self));
              return;
            }
            boost::asio::post(executor, [self = std::move(self), value = std::move(value)]() mutable {
              self->resume(std::move(value));
            });
          }
          static void post_handed(std::shared_ptr<void> item) {
            auto self = std::static_pointer_cast<Op>(std::move(item));
            auto executor = self->executor;
            boost::asio::post(executor, [self = std::move(self)]() mutable {
              R value = std::move(*self->handed);
              self->handed.reset();
              self->resume(std::move(value));
            });
          }
          // On the caller's executor.
          void resume(R value) {
            if (cancel_slot.is_connected()) cancel_slot.clear();
            Handler h = std::move(*handler);
            handler.reset();
            std::move(h)(std::move(value));
          }
        };
        auto op = std::make_shared<Op>();
        op->executor = boost::asio::get_associated_executor(handler);
        op->cancel_slot = boost::asio::get_associated_cancellation_slot(handler);
        op->after_output = resume == StepResume::after_output;
        op->handler.emplace(std::move(handler));
        auto& thread = StackThread::get();

        auto run = std::make_shared<std::function<void()>>();
        std::weak_ptr<std::function<void()>> weak_run = run;
        *run = [op, keep, slot, attempt = std::move(attempt), aborted_value, weak_run]() mutable {
          if (op->done) return;
          if (op->cancelled) {
            op->complete(op, aborted_value());
            return;
          }
          std::optional<R> value = attempt();
          if (value) {
            op->complete(op, std::move(*value));
            return;
          }
          // Wait for the next wake of the slot; a step already waiting there is replaced (one waiter a side).
          slot->abort_waiter();
          slot->id = op->id;
          // A reader's wake comes from inside a job (a segment taken): the step runs again later, from the
          // waiter's executor, so that it sees everything the rest of that work brings (a burst of segments is read
          // at once instead of one a wake-up, and the waiter's thread pays for its own step). Other steps run again
          // at once: a writer's, shutdown's or accept's waiter may outlive its executor (a stream shut down as its
          // owner ends), and a post to a gone executor must not be made for a step that has nothing to give yet.
          auto again = weak_run.lock();
          if (!slot->retry_later) {
            slot->retry = [again] { (*again)(); };
            slot->abort = [op, aborted_value] { op->complete(op, aborted_value()); };
            return;
          }
          slot->retry = [again, op, executor = op->executor] {
            boost::asio::post(executor, [again, op] {
              const auto caller = std::this_thread::get_id();
              // (Should the library be busy on this thread, the job runs later on the stack thread, which posts.)
              StackThread::get().run_here([again, op, caller] {
                op->resume_after_job = std::this_thread::get_id() == caller;
                (*again)();
                op->resume_after_job = false;
              });
              // The job is over and the lock released: a value it gave goes to the caller now, on its executor.
              if (op->ready) {
                R given = std::move(*op->ready);
                op->ready.reset();
                op->resume(std::move(given));
              }
            });
          };
          slot->abort = [op, aborted_value] { op->complete(op, aborted_value()); };
        };
        if (op->cancel_slot.is_connected()) {
          std::weak_ptr<Op> weak_op = op;
          op->cancel_slot.assign([weak_op, keep, slot, &thread](boost::asio::cancellation_type) {
            thread.post([weak_op, keep, slot] {
              auto alive = weak_op.lock();
              if (!alive || alive->done) return;
              alive->cancelled = true;
              if (slot->id == alive->id) slot->abort_waiter();
            });
          });
        }
        thread.run_here([run] { (*run)(); });
      },
      boost::asio::use_awaitable);
}

struct StackCore;

struct TcpConn {
  StackCore* core = nullptr;  // valid while the conn is in use: every job using a conn holds its core
  tcp_pcb* pcb = nullptr;     // null once the library freed it (reset, abort) or the conn was released
  // Bytes not yet read, one chain per delivery: a chain's length is 16 bits, and a window above 64 KiB holds more.
  std::deque<pbuf*> received;
  bool established = false;
  bool peer_finished = false;  // the peer's FIN was taken
  bool finish_sent = false;    // our FIN is queued
  std::uint32_t send_buffer = TCP_SND_BUF;  // the pcb's send buffer when nothing is in flight
  std::optional<StackError> failure;
  WaitSlot reader{nullptr, nullptr, 0, true};  // retried later: reads a burst at once
  WaitSlot writer;

  ~TcpConn();
};

struct TcpListenState;

// One listening socket of the library per (address, port), shared by the stacks with that address: the library
// refuses a second listener on one endpoint. Accepted connections go to the stack whose interface took the SYN.
struct SharedListen {
  tcp_pcb* pcb = nullptr;
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  std::vector<TcpListenState*> stacks;  // at most one per interface
};

struct TcpListenState {
  StackCore* core = nullptr;
  SharedListen* shared = nullptr;
  std::deque<std::shared_ptr<TcpConn>> backlog;
  WaitSlot acceptor;
  bool closed = false;
};

// Received packets already in the library's buffers, each with the sum of its TCP segment where one was taken
// while it was copied in (the buffers are made by the pushing thread, outside the library's lock: a buffer of the
// library's heap is the only thing that needs).
struct InputPacket {
  pbuf* packet = nullptr;
  int summed_length = 0;  // bytes after the IP header the sum covers; 0: no sum taken
  std::uint16_t sum = 0;
};

struct PacketQueue {
  std::vector<InputPacket> packets;

  std::size_t size() const { return packets.size(); }
  // Frees what is still queued (in jobs: a buffer of the library).
  void free_all() {
    for (const InputPacket& queued : packets) pbuf_free(queued.packet);
    packets.clear();
  }
};

struct StackCore {
  std::unordered_set<TcpConn*> conns;  // attached to a pcb of the library (in jobs)
  StackConfig config;
  std::uint32_t address = 0;  // host order
  std::unique_ptr<netif> interface;
  std::uint8_t interface_index = 0;
  velmora::async::Sender<std::vector<std::uint8_t>> out;
  std::optional<velmora::async::Receiver<std::vector<std::uint8_t>>> out_receiver;
  std::mutex out_receiver_mutex;
  std::atomic<std::uint16_t> port_counter{10001};
  StackCounters counters;
  std::size_t open_connections = 0;  // in jobs
  // Emitted during the running job, handed over when it ends (in jobs; at most config.queue_limit).
  std::vector<std::vector<std::uint8_t>> pending_out;
  bool output_noted = false;  // on the list of stacks with waiting packets (in jobs)
  // Buffers the owner handed back (guarded), and those the jobs took from there to fill (in jobs):
  // taken all at once when the thread's own run out, so the lock is taken once per batch, not per packet.
  std::mutex spare_mutex;
  std::vector<std::vector<std::uint8_t>> spare;
  std::vector<std::vector<std::uint8_t>> spare_taken;

  std::mutex input_mutex;  // guards the two below
  PacketQueue input;
  bool input_scheduled = false;
  // The queue taken by the running drain (in jobs). The two queues trade places at every drain and keep their
  // memory: the queue itself costs no allocation once it has grown.
  PacketQueue draining;

  // The window scale shift this stack's SYNs announce (see stack_window_scale.hpp).
  std::uint8_t receive_scale;

  StackCore(const StackConfig& c, velmora::async::Sender<std::vector<std::uint8_t>> sender)
      : config(c), out(std::move(sender)), receive_scale(receive_scale_for(c.tcp.receive)) {}
  ~StackCore();

  std::uint32_t window_for(const tcp_pcb* pcb) const;
};

// The stack whose interface the library routes through while a job of it runs: the route lookup returns it.
struct CurrentStack {
  explicit CurrentStack(StackCore* core);
  ~CurrentStack();
  CurrentStack(const CurrentStack&) = delete;
  CurrentStack& operator=(const CurrentStack&) = delete;
  netif* previous;
};
netif* current_interface();
void set_current_interface(netif* interface);

StackCore* core_of_interface_index(std::uint8_t index);
void register_interface(StackCore* core);
void unregister_interface(StackCore* core);

StackError stack_error(StackErrc code, std::string message);

}  // namespace tarnwick::gateway::detail
