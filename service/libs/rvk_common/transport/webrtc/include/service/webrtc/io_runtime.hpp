#pragma once
// The WebRTC I/O runtime: one Asio io_context per process run by two threads named "webrtc-io", built at its first
// use and kept for the life of the process. Set-ups, background closes and the stack's own work run there while
// callers wait on their own executors. When building it fails it stays unavailable; it is not tried again.

#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include "velmora/async/oneshot.hpp"

#include "service/webrtc/data_channel.hpp"
#include "velmora/async/semaphore.hpp"

namespace service::webrtc {

inline constexpr const char* kIoThreadName = "webrtc-io";
inline constexpr int kIoThreads = 2;

// A new strand of the runtime, building the runtime at the first call; nullopt when it is unavailable. Work on one
// strand runs serially; different strands share the two threads.
std::optional<boost::asio::any_io_executor> webrtc_io_executor();

// Whether the calling thread is in the network namespace the runtime was built in (building it at the first
// call). The runtime's threads make every socket of the stack, so a set-up asked from another namespace would
// gather and connect in the first user's network instead of its caller's.
bool in_io_runtime_network_namespace();

// Runs `work` (returning a Result with an IoError) on `strand` and hands its result back to the awaiting
// coroutine, which resumes on its own executor. Fails with "WebRTC I/O runtime stopped" if the work never ran.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_on_strand(const boost::asio::any_io_executor& strand, F work) {
  using R = std::invoke_result_t<F>;
  auto [sender, receiver] = velmora::async::oneshot<R>();
  boost::asio::post(strand, [work = std::move(work), sender = std::move(sender)]() mutable {
    (void)sender.send(work());
  });
  auto result = co_await receiver.recv();
  if (!result) co_return velmora::err(transport::io_error(transport::IoErrorKind::Other, "WebRTC I/O runtime stopped"));
  co_return std::move(*result);
}

// Starts the close of the peer connection on the runtime and returns at once. The task holds the connection and
// the permit; the permit is released once the close has finished. Without the runtime nothing is closed and the
// permit is released at once.
void close_in_background(std::shared_ptr<PeerConnection> peer,
                         std::shared_ptr<velmora::async::Semaphore::Permit> permit = nullptr);

}  // namespace service::webrtc
