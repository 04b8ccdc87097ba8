#include "tarnwick/peers/packet_sender.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::peers {

namespace {

thread_local WorkerHandling* t_worker_handling = nullptr;

}  // namespace

WorkerHandling::WorkerHandling() : outer_(t_worker_handling) { t_worker_handling = this; }

WorkerHandling::~WorkerHandling() { t_worker_handling = outer_; }

[[gnu::hot]] bool WorkerHandling::active() { return t_worker_handling != nullptr; }

void WorkerHandling::rest_may_stay() {
  if (t_worker_handling) t_worker_handling->rest_stays_ = true;
}

std::shared_ptr<const ReceiveTurn::Handler> ReceiveTurn::install(Handler handler, boost::asio::any_io_executor home) {
  auto shared_handler = std::make_shared<const Handler>(std::move(handler));
  std::lock_guard lock(mutex_);
  handler_ = shared_handler;
  home_ = std::move(home);
  offers_.fetch_add(1, std::memory_order_release);
  return shared_handler;
}

void ReceiveTurn::uninstall() {
  std::shared_ptr<const Handler> gone;
  std::lock_guard lock(mutex_);
  gone.swap(handler_);
  home_ = boost::asio::any_io_executor();
  offers_.fetch_add(1, std::memory_order_release);
}

boost::asio::awaitable<void> ReceiveTurn::serve(velmora::async::Receiver<tunnel::ZCPacket> channel,
                                               Handler handler) {
  struct Offered {
    ReceiveTurn& turn;
    ~Offered() { turn.uninstall(); }
  } offered{*this};
  auto home = co_await boost::asio::this_coro::executor;
  const std::shared_ptr<const Handler> own_handler = install(std::move(handler), std::move(home));
  // Queued packets take the same plain path as a caller's: taken by plain calls while the channel holds some (a
  // busy node's packets from its workers all come this way), a frame-less wait only on an empty channel, and a
  // coroutine only for what of a packet's handling must wait.
  for (;;) {
    auto packet = channel.try_recv();
    if (!packet) {
      if (packet.error().code == velmora::async::RecvErrc::closed) co_return;
      co_await channel.wait_nonempty();
      continue;
    }
    // A connection's loop may be handling a packet of its own right now: this one waits its turn.
    if (!try_take_for_queued()) co_await take_for_queued();
    struct Release {
      ReceiveTurn& turn;
      ~Release() { turn.release_queued(); }
    } release{*this};
    Rest rest = (*own_handler)(std::move(packet).value());
    if (rest) co_await std::move(*rest);
  }
}

bool ReceiveTurn::try_take_for_queued() {
  std::lock_guard lock(mutex_);
  if (handling_) return false;
  handling_ = true;
  return true;
}

boost::asio::awaitable<void> ReceiveTurn::take_for_queued() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!handling_) {
        handling_ = true;
        co_return;
      }
    }
    // A caller holds the turn; its release wakes this wait (or left a permit).
    co_await turn_free_.wait();
  }
}

void ReceiveTurn::release_queued() {
  std::lock_guard lock(mutex_);
  handling_ = false;
  --queued_;
}

[[gnu::hot]] std::shared_ptr<const ReceiveTurn::Handler> ReceiveTurn::take_for_caller(bool last_for_now) {
  std::lock_guard lock(mutex_);
  if (handling_ || queued_.load(std::memory_order_relaxed) != 0 || !handler_) return nullptr;
  handling_ = true;
  last_for_now_.store(last_for_now, std::memory_order_release);
  return handler_;
}

[[gnu::hot]] void ReceiveTurn::release_caller() {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    handling_ = false;
    last_for_now_.store(false, std::memory_order_release);
    // The receive task may wait for the turn with a packet in its hands.
    wake = queued_.load(std::memory_order_relaxed) != 0;
  }
  if (wake) turn_free_.notify_one();
}

void ReceiveTurn::count_queued() {
  std::lock_guard lock(mutex_);
  ++queued_;
}

void ReceiveTurn::uncount_queued() {
  std::lock_guard lock(mutex_);
  --queued_;
}

boost::asio::awaitable<velmora::Result<void, velmora::async::SendError<tunnel::ZCPacket>>> PacketSender::send(
    tunnel::ZCPacket packet, Follow follow) const {
  if (!turn_) co_return co_await channel_.send(std::move(packet));
  own_may_be_queued_ = own_may_be_queued_ || on_worker_;
  if (auto handler = queue_only_ ? nullptr : turn_->take_for_caller(follow == Follow::None)) {
    // Gives the turn back also when this task is cancelled in the middle of the packet.
    struct Release {
      ReceiveTurn& turn;
      ~Release() { turn.release_caller(); }
    } release{*turn_};
    ReceiveTurn::Rest rest = (*handler)(std::move(packet));
    if (rest) co_await std::move(*rest);
    co_return velmora::Result<void, velmora::async::SendError<tunnel::ZCPacket>>{};
  }
  turn_->count_queued();
  // Counted until the receive task has handled it; a send that fails or is cancelled gives its count back.
  struct Uncount {
    ReceiveTurn* turn;
    ~Uncount() {
      if (turn) turn->uncount_queued();
    }
  } uncount{turn_.get()};
  auto sent = co_await channel_.send(std::move(packet));
  if (sent) uncount.turn = nullptr;
  co_return sent;
}

namespace {

// The turn a caller took, given back when this goes; a parameter of the rest's coroutine, so that a rest destroyed
// before it ran gives it back too.
class HeldTurn {
 public:
  explicit HeldTurn(std::shared_ptr<ReceiveTurn> turn) : turn_(std::move(turn)) {}
  HeldTurn(HeldTurn&& other) noexcept = default;
  HeldTurn& operator=(HeldTurn&&) = delete;
  ~HeldTurn() {
    if (turn_) turn_->release_caller();
  }

 private:
  std::shared_ptr<ReceiveTurn> turn_;
};

boost::asio::awaitable<void> finish_holding(HeldTurn held, boost::asio::awaitable<void> rest) {
  (void)held;
  co_await std::move(rest);
}

}  // namespace

bool ReceiveTurn::handle_on_worker(tunnel::ZCPacket& packet, Rest& rest, WorkerOffer& cache) {
  if (cache.offer != offers_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mutex_);
    cache.handler = handler_;
    cache.home = home_;
    cache.offer = offers_.load(std::memory_order_relaxed);
  }
  if (!cache.handler || !cache.home) return false;
  // An uninstall from here on may still see this packet handled by the handler it replaced, as a caller that
  // took the handler just before would.
  Rest left;
  bool stays = false;
  {
    WorkerHandling here;
    left = (*cache.handler)(std::move(packet));
    stays = here.rest_stays();
  }
  if (!left) return true;
  if (stays) {
    rest = std::move(left);
  } else {
    // Run where the receive task runs; the caller resumes on its own executor once it finished. The caller's
    // cancellation is not passed on: Asio would hand it to the other executor by a post that points into the
    // caller's cancellation slot, and the caller clears that slot as soon as the rest has finished, so a
    // cancellation that came just before (at shutdown) ran on freed memory. A cancelled caller still ends at its
    // next wait once the rest is done.
    rest.emplace(boost::asio::co_spawn(
        cache.home, std::move(*left),
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable)));
  }
  return true;
}

[[gnu::hot]] bool PacketSender::send_now(tunnel::ZCPacket& packet, Follow follow, ReceiveTurn::Rest& rest) const {
  if (on_worker_ && turn_) {
    // Not ahead of a packet of this sender's that may still be queued: only once the channel was seen drained
    // (its count was made by this thread, before this read).
    if (own_may_be_queued_) {
      if (turn_->queued() != 0) return false;
      own_may_be_queued_ = false;
    }
    return turn_->handle_on_worker(packet, rest, offer_);
  }
  if (!turn_ || queue_only_) return false;
  auto handler = turn_->take_for_caller(follow == Follow::None);
  if (!handler) return false;
  // Given back here when the plain calls finished the packet (or threw); else the rest holds it.
  struct Release {
    ReceiveTurn* turn;
    ~Release() {
      if (turn) turn->release_caller();
    }
  } release{turn_.get()};
  ReceiveTurn::Rest left = (*handler)(std::move(packet));
  if (left) {
    HeldTurn held(turn_);
    release.turn = nullptr;
    rest.emplace(finish_holding(std::move(held), std::move(*left)));
  }
  return true;
}

velmora::Result<void, velmora::async::SendError<tunnel::ZCPacket>> PacketSender::try_send(
    tunnel::ZCPacket packet) const {
  if (!turn_) return channel_.try_send(std::move(packet));
  own_may_be_queued_ = own_may_be_queued_ || on_worker_;
  turn_->count_queued();
  auto sent = channel_.try_send(std::move(packet));
  if (!sent) turn_->uncount_queued();
  return sent;
}

}  // namespace tarnwick::peers
