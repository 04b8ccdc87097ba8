#pragma once
// BareWait: a wait that is an asynchronous operation rather than a coroutine.
//
// Awaited in a coroutine (`co_await notifier.wait_alone()`), it suspends the caller with no frame of its own and
// without the initiation frame a `use_awaitable` operation costs: the waiter record is one its primitive keeps for
// the single waiter it serves this way, and the waker resumes the caller directly. It is for loops that wait once
// per packet, where each frame entered and left is cache lines touched.
//
// The rules are the primitive's own (see Notifier::wait_alone, Receiver::wait_nonempty), with one difference from
// the coroutine forms: a wait woken at the moment it is cancelled completes normally, and the cancellation takes
// effect at the caller's next suspension point (the rule of every single-waiter primitive here).
//
// A BareWait may be moved and dropped freely until it is awaited; awaited, it completes once, with success or with
// operation_aborted thrown.

#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

#include <utility>

#include "velmora/async/detail/waiter.hpp"

namespace velmora::async {

class BareWait {
 public:
  explicit BareWait(detail::BareWaitOwner& owner) : owner_(&owner) {}

  // The asynchronous operation: completes through `token` (in a coroutine, `co_await wait` hands Asio the
  // coroutine's own handler, which is what keeps the wait frame-less).
  // Constrained to completion tokens, so that Asio's check for its own internal awaitables never picks it.
  template <boost::asio::completion_token_for<void(boost::system::error_code)> Token>
  auto operator()(Token&& token) const {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(Initiation{owner_}, token);
  }

 private:
  struct Initiation {
    detail::BareWaitOwner* owner;
    template <class Handler>
    void operator()(Handler handler) const {
      owner->start_bare_wait(detail::take_apart(std::move(handler)));
    }
  };

  detail::BareWaitOwner* owner_;
};

}  // namespace velmora::async
