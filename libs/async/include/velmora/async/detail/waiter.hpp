#pragma once
// The one suspension mechanism every primitive of this library is built on.
//
// A coroutine that has to wait keeps a `Waiter` in its own frame, links it into the primitive's queue while holding
// the primitive's mutex, and suspends. Whoever makes progress possible (a sender, an unlock, a clock advance) unlinks
// the waiter under the same mutex, writes the outcome into it (the waiter's derived fields), and resumes it after
// releasing the mutex by posting the stored completion handler to the waiting coroutine's own executor. So a waker
// may run on any thread, and the waiting coroutine always resumes on its executor, never inside the waker's stack,
// unless the waker asks for an in-place resumption (ReadyList(true)) and runs on that very executor.
//
// Cancellation: the waiting coroutine's cancellation slot gets a handler that asks the primitive (through `WaitOwner`)
// to unlink the waiter; if it is still queued it resumes with `operation_aborted`, which `use_awaitable` turns into
// an exception that unwinds the coroutine. If a waker unlinked it first, the outcome stands and the cancellation takes
// effect at the coroutine's next suspension point. Asio emits cancellation on the coroutine's own executor.
//
// Teardown: every queued waiter is also listed in a WaitRegistry, a service of its coroutine's io_context. When the
// io_context is destroyed with coroutines still waiting, the registry aborts their waits before the io_context
// destroys its queued handlers, so those coroutines' frames (and what they own) are destroyed with it rather than
// kept alive by the primitive forever.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "velmora/async/detail/post_with_work.hpp"

#include <atomic>
#include <cassert>
#include <cstdint>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

namespace velmora::async::detail {

class Waiter;
class WaiterList;
class WaitOwner;
template <class Enqueue>
class SuspendInitiation;
class WaitRegistry;
struct WaitStart;
void arm_waiter(WaitOwner& owner, Waiter& w, WaitStart&& start);

// The primitive a waiter is queued on. `cancel_waiter` is called from the waiting coroutine's cancellation handler;
// it locks the primitive, and if `w.queued()` still holds, unlinks it and adds it to a ReadyList with
// `operation_aborted` (and may then hand on what the cancelled waiter would have blocked).
class WaitOwner {
 public:
  virtual void cancel_waiter(Waiter& w) = 0;
  // The waiter's io_context is being destroyed: end the wait for good (unlike cancel_waiter, which may choose to
  // keep waiting, as select does while its branches wind down).
  virtual void abandon_waiter(Waiter& w) { cancel_waiter(w); }

 protected:
  ~WaitOwner() = default;
};

// One suspended coroutine. Lives in the waiting coroutine's frame; primitives derive from it to carry the outcome
// (an item, a granted permit, "closed"). All fields are guarded by the owning primitive's mutex while queued.
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  inline ~Waiter();

  bool queued() const { return queued_; }
  // For owners that keep waiters in a structure of their own instead of a WaiterList (the manual clock).
  void mark_queued() { queued_ = true; }
  // The WaiterList this waiter is queued in, if any.
  WaiterList* list() const { return list_; }

 private:
  friend class WaiterList;
  friend class ReadyList;
  friend class WaitRegistry;
  template <class Enqueue>
  friend class SuspendInitiation;
  friend void arm_waiter(WaitOwner& owner, Waiter& w, WaitStart&& start);

  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  WaiterList* list_ = nullptr;
  bool queued_ = false;
  // The registry of the waiting coroutine's io_context, set once before the waiter is published.
  WaitRegistry* home_ = nullptr;
  // Registry links, guarded by the registry's mutex: registry_ is set while the waiter is listed.
  WaitOwner* owner_ = nullptr;
  WaitRegistry* registry_ = nullptr;
  Waiter* registry_prev_ = nullptr;
  Waiter* registry_next_ = nullptr;
  boost::system::error_code result_;
  // Emplaced, never assigned: Asio 1.81's move assignment of any_completion_handler recurses without end.
  std::optional<boost::asio::any_completion_handler<void(boost::system::error_code)>> handler_;
  boost::asio::cancellation_slot slot_;
  // Counts as outstanding work of the waiting coroutine's io_context, so that run() does not return while a
  // coroutine waits for a waker on another thread.
  boost::asio::any_io_executor work_;
};

// The queued waiters of one io_context (see "Teardown" above). Lock order: a primitive's mutex, then this one.
class WaitRegistry final : public boost::asio::execution_context::service {
 public:
  using key_type = WaitRegistry;
  static inline boost::asio::execution_context::id id;

  explicit WaitRegistry(boost::asio::execution_context& context) : boost::asio::execution_context::service(context) {}
  // Another io_context may later be built where this one was: a thread's last look-up (see of) no longer holds.
  ~WaitRegistry() override { generation_.fetch_add(1, std::memory_order_acq_rel); }

  // The registry of the executor's io_context. Asio finds a service under its context's lock; a thread mostly waits
  // on one io_context, so it keeps the registry it found last, for as long as no registry anywhere has gone since.
  static WaitRegistry& of(const boost::asio::any_io_executor& executor) {
    boost::asio::execution_context& context = boost::asio::query(executor, boost::asio::execution::context);
    struct LastLookup {
      const boost::asio::execution_context* context = nullptr;
      WaitRegistry* registry = nullptr;
      std::uint64_t generation = 0;
    };
    thread_local LastLookup last;
    const std::uint64_t generation = generation_.load(std::memory_order_acquire);
    if (last.context == &context && last.generation == generation) return *last.registry;
    WaitRegistry& found = boost::asio::use_service<WaitRegistry>(context);
    last = LastLookup{&context, &found, generation};
    return found;
  }

  void add(Waiter& w, WaitOwner& owner) {
    std::lock_guard lock(mutex_);
    w.owner_ = &owner;
    w.registry_ = this;
    w.registry_prev_ = nullptr;
    w.registry_next_ = head_;
    if (head_ != nullptr) head_->registry_prev_ = &w;
    head_ = &w;
  }

  // Safe to call for a waiter this registry already let go of.
  void remove(Waiter& w) {
    std::lock_guard lock(mutex_);
    unlink(w);
  }

 private:
  void unlink(Waiter& w) {
    if (w.registry_ != this) return;
    if (w.registry_prev_ != nullptr) {
      w.registry_prev_->registry_next_ = w.registry_next_;
    } else {
      head_ = w.registry_next_;
    }
    if (w.registry_next_ != nullptr) w.registry_next_->registry_prev_ = w.registry_prev_;
    w.registry_prev_ = w.registry_next_ = nullptr;
    w.registry_ = nullptr;
  }

  // Runs before the io_context's scheduler destroys its queued handlers (services shut down newest first), so the
  // aborted resumptions posted here are destroyed with the rest, and with them the waiting coroutines.
  void shutdown() override {
    for (;;) {
      Waiter* w;
      WaitOwner* owner;
      {
        std::lock_guard lock(mutex_);
        if (head_ == nullptr) return;
        w = head_;
        owner = w->owner_;
        unlink(*w);
      }
      owner->abandon_waiter(*w);
    }
  }

  std::mutex mutex_;
  Waiter* head_ = nullptr;
  // Registries destroyed so far, in the whole process.
  static inline std::atomic<std::uint64_t> generation_{0};
};

Waiter::~Waiter() {
  // Normally unregistered already by whoever resumed it (which happened before this coroutine ran again, so the
  // read needs no lock); still listed only when its frame is destroyed while it waits.
  if (registry_ != nullptr) home_->remove(*this);
}

// Intrusive FIFO of queued waiters. Not thread-safe: used under the owning primitive's mutex.
class WaiterList {
 public:
  bool empty() const { return head_ == nullptr; }
  Waiter* front() const { return head_; }

  void push_back(Waiter& w) {
    w.prev_ = tail_;
    w.next_ = nullptr;
    if (tail_ != nullptr) {
      tail_->next_ = &w;
    } else {
      head_ = &w;
    }
    tail_ = &w;
    w.list_ = this;
    w.queued_ = true;
  }

  void remove(Waiter& w) {
    assert(w.queued_ && w.list_ == this);
    if (w.prev_ != nullptr) {
      w.prev_->next_ = w.next_;
    } else {
      head_ = w.next_;
    }
    if (w.next_ != nullptr) {
      w.next_->prev_ = w.prev_;
    } else {
      tail_ = w.prev_;
    }
    w.prev_ = w.next_ = nullptr;
    w.list_ = nullptr;
    w.queued_ = false;
  }

  Waiter* pop_front() {
    Waiter* w = head_;
    if (w != nullptr) remove(*w);
    return w;
  }

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// Waiters taken off their queue under the lock, resumed when the ReadyList is destroyed. Declare it before the
// lock guard so that the lock is released first. Each waiter is resumed on its own executor through post(), or, in
// place (the constructor taking true), right on the waker's stack when the waker runs on that executor.
class ReadyList {
 public:
  ReadyList() = default;
  // A waiter whose executor this thread is running resumes inside resume_all(), before it returns, instead of from
  // the executor's queue later (one task switch less). Only for a waker that holds no lock once the list resumes and
  // whose own state survives whatever the resumed coroutine does until it next suspends. Waiters of other executors
  // are posted as usual.
  explicit ReadyList(bool in_place) : in_place_(in_place) {}
  ReadyList(const ReadyList&) = delete;
  ReadyList& operator=(const ReadyList&) = delete;
  ~ReadyList() { resume_all(); }

  // `w` must already be unlinked from its queue (or never have been queued). The caller keeps the lock.
  void add(Waiter& w, boost::system::error_code ec = {}) {
    if (w.home_ != nullptr) w.home_->remove(w);
    w.queued_ = false;
    w.result_ = ec;
    w.next_ = nullptr;
    if (tail_ != nullptr) {
      tail_->next_ = &w;
    } else {
      head_ = &w;
    }
    tail_ = &w;
  }

  // Resumes everything added so far. Must be called without the primitive's lock.
  void resume_all() {
    Waiter* w = head_;
    head_ = tail_ = nullptr;
    while (w != nullptr) {
      // The waiter's frame may be gone as soon as its handler is posted: read the link first.
      Waiter* next = w->next_;
      resume(*w);
      w = next;
    }
  }

  // Whether a waiter resumed so far by an in-place list belongs to an executor that another thread runs: it was
  // posted there, and that thread has to wake up for it.
  bool handed_to_other_thread() const { return handed_to_other_thread_; }

 private:
  struct Resume {
    Resume(boost::asio::any_completion_handler<void(boost::system::error_code)>&& h, boost::asio::cancellation_slot s,
           boost::system::error_code e)
        : handler(std::move(h)), slot(s), ec(e) {}
    // Move-only: any_completion_handler's converting constructor would otherwise take a copy for a new handler.
    Resume(Resume&& other) noexcept = default;
    Resume(const Resume&) = delete;
    Resume& operator=(const Resume&) = delete;

    boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
    boost::asio::cancellation_slot slot;
    boost::system::error_code ec;
    void operator()() {
      // The slot's handler points at the waiter; it must go before the coroutine resumes and frees it. This runs
      // on the waiting coroutine's executor, the only place that slot is touched.
      if (slot.is_connected()) slot.clear();
      std::move(handler)(ec);
    }
  };

  void resume(Waiter& w) {
    if (in_place_) {
      const bool here = runs_here(w.work_);
      if (!here) handed_to_other_thread_ = true;
      dispatch_with_work(std::move(w.work_), Resume(std::move(*w.handler_), w.slot_, w.result_), here);
    } else {
      post_with_work(std::move(w.work_), Resume(std::move(*w.handler_), w.slot_, w.result_));
    }
  }

  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  bool in_place_ = false;
  bool handed_to_other_thread_ = false;
};

// The one waiter of a primitive that only ever has one (a channel's receiver, a task's joiner, a select's caller).
// Not thread-safe: used under the owning primitive's mutex, like WaiterList.
class WaiterSlot {
 public:
  // The enqueue step of suspend(): `w` becomes the waiter held here.
  void hold(Waiter& w) {
    waiter_ = &w;
    w.mark_queued();
  }

  bool holds(const Waiter& w) const { return waiter_ == &w; }

  // Lets go of the held waiter, if any, adding it to `ready` with outcome `ec`. The caller keeps the lock.
  void wake(ReadyList& ready, boost::system::error_code ec = {}) {
    if (waiter_ == nullptr) return;
    ready.add(*waiter_, ec);
    waiter_ = nullptr;
  }

 private:
  Waiter* waiter_ = nullptr;
};

// For a primitive's destructor: ends every wait still queued in `list` with operation_aborted, so that coroutines
// left waiting on a primitive that is going away unwind instead of hanging on to it.
inline void abort_all(WaiterList& list, ReadyList& ready) {
  while (Waiter* w = list.pop_front()) ready.add(*w, boost::asio::error::operation_aborted);
}

// The cancellation handler of a queued wait: asks the primitive to let go of the waiter.
class CancelWait {
 public:
  // A constructor, not an aggregate: the slot builds its handler with parentheses, which clang 14 does not accept
  // for aggregates.
  CancelWait(WaitOwner* o, Waiter* w) : owner_(o), waiter_(w) {}
  void operator()(boost::asio::cancellation_type_t type) {
    if (type != boost::asio::cancellation_type::none) owner_->cancel_waiter(*waiter_);
  }

 private:
  WaitOwner* owner_;
  Waiter* waiter_;
};

// A waiting coroutine's completion handler taken apart where its type is still known: its executor and its
// cancellation slot, which the type-erased handler does not carry.
struct WaitStart {
  boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
  boost::asio::cancellation_slot slot;
  boost::asio::any_io_executor executor;
};

template <class Handler>
WaitStart take_apart(Handler&& handler) {
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
  return WaitStart{boost::asio::any_completion_handler<void(boost::system::error_code)>(std::forward<Handler>(handler)),
                   slot, std::move(executor)};
}

// Gets `w` ready to be queued for a wait that completes through `start`'s handler: stores the handler and the work
// its executor counts, installs the cancellation handler (before the waiter becomes visible to wakers on other
// threads, who may resume it, and clear the slot on its executor, as soon as the owner's lock is released) and
// lists the waiter with its io_context's registry. Called under the owner's lock; linking `w` into a queue is the
// caller's. Both the coroutine waits (suspend) and the frame-less ones (BareWait) come through here.
inline void arm_waiter(WaitOwner& owner, Waiter& w, WaitStart&& start) {
  w.work_ = boost::asio::prefer(start.executor, boost::asio::execution::outstanding_work.tracked);
  w.slot_ = start.slot;
  w.handler_.emplace(std::move(start.handler));
  if (start.slot.is_connected()) start.slot.template emplace<CancelWait>(&owner, &w);
  w.home_ = &WaitRegistry::of(w.work_);
  w.home_->add(w, owner);
}

// What suspend() starts when its caller awaits it. It holds pointers only, to what the caller's frame keeps.
template <class Enqueue>
class SuspendInitiation {
 public:
  SuspendInitiation(std::unique_lock<std::mutex>& lock, WaitOwner& owner, Waiter& w, Enqueue enqueue)
      : lock_(&lock), owner_(&owner), w_(&w), enqueue_(std::move(enqueue)) {}

  template <class Handler>
  void operator()(Handler handler) {
    arm_waiter(*owner_, *w_, take_apart(std::move(handler)));
    enqueue_();
    lock_->unlock();
  }

 private:
  std::unique_lock<std::mutex>* lock_;
  WaitOwner* owner_;
  Waiter* w_;
  Enqueue enqueue_;
};

// A primitive that offers a frame-less wait: starts it with the waiting coroutine's handler, taken apart. It takes
// its own lock, and either queues the waiter it keeps for that wait or, when there is nothing to wait for, hands
// it to a ReadyList at once (never resuming the coroutine inside this call: it runs while Asio is suspending it).
class BareWaitOwner {
 public:
  virtual void start_bare_wait(WaitStart&& start) = 0;

 protected:
  ~BareWaitOwner() = default;
};

// Suspends the calling coroutine on `w`. `lock` holds the owner's mutex on entry; `enqueue()` is called under it
// to link `w` into the owner's queue, then the lock is released. Completes when a waker resumes `w`; throws
// system_error(operation_aborted) when it was cancelled while queued. A plain function that returns the wait itself,
// which the caller awaits at once: a coroutine here would cost every wait a frame of its own.
template <class Enqueue>
boost::asio::awaitable<void> suspend(std::unique_lock<std::mutex>& lock, WaitOwner& owner, Waiter& w,
                                     Enqueue enqueue) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      SuspendInitiation<Enqueue>(lock, owner, w, std::move(enqueue)), boost::asio::use_awaitable);
}

// suspend() for a wait that is expected to be cancelled (the loser of a select, which a timer nearly always wins on
// an idle loop): cancelled while queued, it completes with operation_aborted as its value instead of throwing it; an
// empty code when a waker resumed it. The exception, thrown and caught again by select for every lost race, cost
// more than the rest of such a loop's round.
template <class Enqueue>
boost::asio::awaitable<std::tuple<boost::system::error_code>> suspend_or_cancelled(std::unique_lock<std::mutex>& lock,
                                                                                  WaitOwner& owner, Waiter& w,
                                                                                  Enqueue enqueue) {
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  return boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      SuspendInitiation<Enqueue>(lock, owner, w, std::move(enqueue)), token);
}

}  // namespace velmora::async::detail
