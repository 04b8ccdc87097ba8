#pragma once
// The sending end of a peer manager's packet channel, as its peer tables and connections hold it, and the turn
// that lets a connection's receive loop run the receive pipeline for its packet itself.
//
// The receive task handles one packet at a time, in the order they come. When it waits on an empty channel and
// nothing else is being handled, a packet a connection's loop sends would be its next packet anyway: the loop then
// handles it in its own task, holding the turn, instead of queueing it and switching to the receive task (a task
// switch and the reactor poll Asio runs with it). Otherwise the packet queues as before. So packets are still
// handled one at a time, every packet once, and the packets of one connection in the order it sent them (its next
// one is sent only after this one was handled or queued, and queues behind any queued one); a full channel still
// holds the loop back. The turn is offered only while the receive task runs (it installs the handler).
//
// The handler is one path of plain calls: it handles a packet as far as nothing has to wait and gives back what is
// left (to be awaited). A caller that takes the turn through `send_now` handles its packet without a coroutine of
// its own and holds the turn only as long as what is left runs; `send` and the receive task await what is left.
//
// A caller that handles its packet itself may say whether it has more right behind it. While it handles one it
// said was its last for now, `handling_last_for_now()` is true: a stage that would wake another task for the packet
// can then resume that task in place (nothing else of this burst will join it), and leaves it queued otherwise so
// that a burst is taken together.
//
// A connection whose loop runs on a worker thread handles its packets there by the handler without the turn, at
// the same time as other workers and the receive task (`handle_on_worker`): every step of the handler that may
// run on any thread runs right there, and a step that must run on the receive task's thread hands itself back as
// the rest, which is run on that thread's executor while the loop waits for it. Its packets
// stay in their order: one is handled only after the previous one finished, and only while nothing is queued in
// the channel once one of its own was queued (it would be overtaken); otherwise it queues too.
//
// Threads: any; the turn is a short lock and a notifier.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tarnwick/tunnel/packet_def.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/async/notifier.hpp"

namespace tarnwick::peers {

class ReceiveTurn {
 public:
  // What of a packet's handling must still wait, or none when the plain calls finished it.
  using Rest = std::optional<boost::asio::awaitable<void>>;
  using Handler = std::function<Rest(tunnel::ZCPacket)>;

  // The receive task's loop: every packet of `channel` handled by `handler`, one at a time together with those
  // handled in callers' tasks, until the channel is closed (every sender gone). The turn is offered to callers
  // while this runs, with the same handler. Once per turn.
  boost::asio::awaitable<void> serve(velmora::async::Receiver<tunnel::ZCPacket> channel, Handler handler);

  // The senders' side (see PacketSender).
  // The handler, with the turn taken, when the receive task waits on an empty channel and no packet is handled;
  // none otherwise. `last_for_now`: the caller knows no packet of its own is right behind this one.
  std::shared_ptr<const Handler> take_for_caller(bool last_for_now = false);
  // Gives the turn back after a packet handled in the caller's task.
  void release_caller();
  // A packet went into the channel (counted before it goes in), or did not after all.
  void count_queued();
  void uncount_queued();

  // True while a caller handles a packet it said was the last it has for now (never for queued packets, whose
  // sender may still be sending).
  bool handling_last_for_now() const { return last_for_now_.load(std::memory_order_acquire); }

  // What a worker caller keeps of the receive task's offer between its packets, so that a packet costs it one
  // read of a word the workers share only to read (no lock, no count taken on the handler).
  struct WorkerOffer {
    std::uint64_t offer = ~std::uint64_t(0);  // the turn's offer this was taken from
    std::shared_ptr<const Handler> handler;
    boost::asio::any_io_executor home;
  };
  // A worker's packet by the handler, without the turn (see the top of this header): true, the packet taken, and
  // what must still wait left in `rest` (empty before), which the caller awaits before its next packet; false,
  // the packet still the caller's, while no handler is offered. The caller keeps its own
  // packets in order against those it queued (PacketSender does), and its `cache` between calls.
  bool handle_on_worker(tunnel::ZCPacket& packet, Rest& rest, WorkerOffer& cache);
  // Packets in the channel or taken from it and not yet handled; a count this thread made is seen.
  std::size_t queued() const { return queued_.load(std::memory_order_acquire); }

 private:
  // Gives the installed handler, for the server's own queued packets.
  std::shared_ptr<const Handler> install(Handler handler, boost::asio::any_io_executor home);
  void uninstall();
  // Waits until no packet is handled in a caller's task and takes the turn for one received from the channel.
  boost::asio::awaitable<void> take_for_queued();
  // The same when the turn is free now, by a plain call; false: take_for_queued() must wait for it.
  bool try_take_for_queued();
  // Gives the turn back after a packet from the channel.
  void release_queued();

  std::mutex mutex_;  // guards the members below
  std::shared_ptr<const Handler> handler_;  // shared: a caller's copy costs a count, not the handler's captures
  bool handling_ = false;   // a packet is being handled (by the receive task or a caller)
  // In the channel, or taken from it and not yet handled; changed under the lock, read without it by workers.
  std::atomic<std::size_t> queued_{0};
  boost::asio::any_io_executor home_;  // the receive task's, while it serves
  // Counts the handlers' installs and uninstalls (changed under the lock): a worker's cached offer is current
  // while it matches.
  std::atomic<std::uint64_t> offers_{0};
  velmora::async::Notifier turn_free_;
  std::atomic<bool> last_for_now_{false};  // set and cleared with handling_ by callers
};

class PacketSender {
 public:
  // Without a turn every packet queues (a hosted network's loop, tests); implicit, so that a plain channel end
  // serves wherever no turn is offered.
  PacketSender(velmora::async::Sender<tunnel::ZCPacket> channel) : channel_(std::move(channel)) {}
  PacketSender(velmora::async::Sender<tunnel::ZCPacket> channel, std::shared_ptr<ReceiveTurn> turn)
      : channel_(std::move(channel)), turn_(std::move(turn)) {}

  // What the caller knows of its next packet: `More` one is right behind this one, `None` none is, `Unknown`.
  enum class Follow { Unknown, More, None };

  // Queues the packet, waiting while the channel is full, or handles it right here (see the top of this header).
  // Fails, handing the packet back, once the receiver is gone.
  boost::asio::awaitable<velmora::Result<void, velmora::async::SendError<tunnel::ZCPacket>>> send(
      tunnel::ZCPacket packet, Follow follow = Follow::Unknown) const;
  // Queues the packet when the channel has room now; never handles it here.
  velmora::Result<void, velmora::async::SendError<tunnel::ZCPacket>> try_send(tunnel::ZCPacket packet) const;
  // Handles the packet right here by the receive task's handler when the turn is free (the rule of send):
  // true, the packet taken, and what of its handling must still wait is left in `rest` (empty before), which
  // holds the turn until it has run or is destroyed; the caller awaits it before its next packet. False: the
  // packet is still the caller's, for send().
  bool send_now(tunnel::ZCPacket& packet, Follow follow, ReceiveTurn::Rest& rest) const;

  // The same channel for a sender on another thread than the receive task's: its packets always queue (they are
  // still counted, so that the turn is not offered while one of them waits), never handled in its own task.
  PacketSender queue_only() const {
    PacketSender copy(*this);
    copy.queue_only_ = true;
    return copy;
  }
  // The same for a connection's loop on a worker thread: send_now handles its packet there, by the handler
  // without the turn (ReceiveTurn::handle_on_worker); send() queues as for queue_only().
  PacketSender on_worker() const {
    PacketSender copy(queue_only());
    copy.on_worker_ = true;
    return copy;
  }

 private:
  mutable velmora::async::Sender<tunnel::ZCPacket> channel_;
  std::shared_ptr<ReceiveTurn> turn_;
  bool queue_only_ = false;
  bool on_worker_ = false;
  // On a worker: a packet of this sender's went into the channel and may not have been handled yet.
  mutable bool own_may_be_queued_ = false;
  mutable ReceiveTurn::WorkerOffer offer_;  // on a worker: the receive task's offer as last seen
};

// Marks the receive steps this thread runs for a worker's packet (ReceiveTurn::handle_on_worker). A step
// that must run on the receive task's thread asks `active()` and then leaves itself as the rest; a step whose
// rest may run on any thread says so by `rest_may_stay()`, and the worker then awaits that rest itself.
class WorkerHandling {
 public:
  WorkerHandling();
  ~WorkerHandling();
  WorkerHandling(const WorkerHandling&) = delete;
  WorkerHandling& operator=(const WorkerHandling&) = delete;

  static bool active();
  // The rest being left may run on the worker (nothing in it needs the receive task's thread).
  static void rest_may_stay();
  bool rest_stays() const { return rest_stays_; }

 private:
  WorkerHandling* outer_;
  bool rest_stays_ = false;
};

}  // namespace tarnwick::peers
