#pragma once
// Hands a completion back to the io_context a waiting coroutine runs on, from any thread.
//
// The waiting side holds a work-tracking executor so that its io_context's run() does not return while the
// completion is still to come. That executor must travel inside the posted handler rather than stay with the
// poster: otherwise the poster releases the work on its own thread after post() returned, when the coroutine may
// already have resumed and finished and its io_context been stopped and destroyed (the release then touches a dead
// scheduler). Carried along, the work is released on the io_context's own thread after the handler ran, or when
// the io_context destroys the handler unrun.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <exception>
#include <type_traits>
#include <utility>

namespace velmora::async::detail {

template <class Handler>
void post_with_work(boost::asio::any_io_executor work, Handler handler) {
  // Posting counts as work by itself; the poster's own copy must not track any.
  auto target = boost::asio::prefer(work, boost::asio::execution::outstanding_work.untracked);
  boost::asio::post(target, [work = std::move(work), handler = std::move(handler)]() mutable {
    std::move(handler)();
  });
}

// Whether `work` is an io_context's executor whose run() is on this thread's stack.
inline bool runs_here(const boost::asio::any_io_executor& work) {
  using Untracked = boost::asio::io_context::executor_type;
  using Tracked = std::decay_t<decltype(boost::asio::require(
      std::declval<Untracked>(), boost::asio::execution::outstanding_work.tracked))>;
  if (const auto* ex = work.target<Tracked>()) return ex->running_in_this_thread();
  if (const auto* ex = work.target<Untracked>()) return ex->running_in_this_thread();
  return false;
}

// The same, except that the handler runs at once, before this returns, when the calling thread is running `work`'s
// executor (Asio's dispatch); the work is then released right after it ran.
// `here`: runs_here(work), as the caller found it.
template <class Handler>
void dispatch_with_work(boost::asio::any_io_executor work, Handler handler, bool here) {
  if (here) {
    // What Asio's dispatch does here, without first wrapping the handler in a type-erased function and the
    // executor in a second copy (a wake-up in place is on the latency path of every lone packet). As there, an
    // exception the handler lets out ends up thrown from the io_context's run, not from the waker.
    try {
      std::move(handler)();
    } catch (...) {
      boost::asio::post(work, [e = std::current_exception()] { std::rethrow_exception(e); });
    }
    return;
  }
  auto target = boost::asio::prefer(work, boost::asio::execution::outstanding_work.untracked);
  boost::asio::dispatch(target, [work = std::move(work), handler = std::move(handler)]() mutable {
    std::move(handler)();
  });
}

template <class Handler>
void dispatch_with_work(boost::asio::any_io_executor work, Handler handler) {
  const bool here = runs_here(work);
  dispatch_with_work(std::move(work), std::move(handler), here);
}

}  // namespace velmora::async::detail
