#include "tarnwick/tunnel/udp_receive_loop.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

namespace tarnwick::tunnel {

namespace asio = boost::asio;

UdpReceiveLoop::UdpReceiveLoop(UdpSocketPtr socket, std::unique_ptr<UdpBatchConsumer> consumer,
                               const velmora::async::Clock& clock)
    : socket_(socket), receiver_(std::move(socket), clock), consumer_(std::move(consumer)) {
  batch_.reserve(kUdpReceiveBatch);
}

void UdpReceiveLoop::rethrow_if_cancelled_or_threw() const {
  if (stop_ == Stop::Threw) std::rethrow_exception(thrown_);
  if (stop_ == Stop::Cancelled) throw boost::system::system_error(asio::error::operation_aborted);
}

void UdpReceiveLoop::CancelLoop::operator()(asio::cancellation_type type) const {
  if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
               asio::cancellation_type::total)) != asio::cancellation_type::none) {
    loop->cancel();
  }
}

void UdpReceiveLoop::cancel() {
  cancelled_ = true;
  // A posted turn sees the flag when it runs; a wait has to be woken.
  if (waiting_) wait_cancel_.emit(asio::cancellation_type::terminal);
}

void UdpReceiveLoop::begin(asio::any_completion_handler<void(UdpReceiveLoopPtr)> handler,
                           asio::cancellation_slot slot) {
  stop_ = Stop::None;
  error_.clear();
  thrown_ = nullptr;
  cancelled_ = false;
  handler_.emplace(std::move(handler));
  caller_slot_ = slot;
  if (caller_slot_.is_connected()) caller_slot_.emplace<CancelLoop>(CancelLoop{this});
}

void UdpReceiveLoop::post_turn(UdpReceiveLoopPtr self) {
  const auto executor = self->socket_->get_executor();
  asio::post(executor, [self = std::move(self)]() mutable { advance(std::move(self)); });
}

[[gnu::hot]] void UdpReceiveLoop::wait_readable(UdpReceiveLoopPtr self) {
  UdpReceiveLoop& loop = *self;
  loop.waiting_ = true;
  auto on_readable = [self = std::move(self)](const boost::system::error_code& ec) mutable {
    readable(std::move(self), ec);
  };
  loop.socket_->async_wait(UdpSocket::wait_read,
                           asio::bind_cancellation_slot(loop.wait_cancel_.slot(), std::move(on_readable)));
}

[[gnu::hot]] void UdpReceiveLoop::readable(UdpReceiveLoopPtr self, const boost::system::error_code& ec) {
  UdpReceiveLoop& l = *self;
  l.waiting_ = false;
  l.receiver_.readable();
  if (l.cancelled_) return finish(std::move(self), Stop::Cancelled);
  if (ec) {
    l.error_ = ec;
    return finish(std::move(self), Stop::Failed);
  }
  advance(std::move(self));
}

[[gnu::hot]] void UdpReceiveLoop::advance(UdpReceiveLoopPtr self) {
  try {
    if (advance_until_handed_on(self)) return;
  } catch (...) {
    // Thrown after the loop was handed on (a wait or a post that could not be started): the loop and its caller
    // went with the handler that held them, and there is nobody left to tell but the context's run.
    if (!self) throw;
    self->thrown_ = std::current_exception();
    finish(std::move(self), Stop::Threw);
  }
}

// True once `self` was handed on (to a wait, a posted turn or the caller's completion).
[[gnu::hot]] bool UdpReceiveLoop::advance_until_handed_on(UdpReceiveLoopPtr& self) {
  UdpReceiveLoop& l = *self;
  for (;;) {
    if (l.cancelled_) {
      finish(std::move(self), Stop::Cancelled);
      return true;
    }
    if (l.next_ < l.batch_.size()) {
      if (!l.consumer_->consume(l.batch_, l.next_, l.receiver_)) {
        finish(std::move(self), Stop::Declined);
        return true;
      }
      continue;
    }
    l.batch_.clear();
    l.next_ = 0;
    boost::system::error_code ec;
    switch (l.receiver_.take(l.batch_, ec)) {
      case UdpReceiver::Step::Taken: break;
      case UdpReceiver::Step::Failed:
        if (is_transient_socket_error(ec)) {
          l.consumer_->transient_error(ec);
          break;
        }
        l.error_ = ec;
        finish(std::move(self), Stop::Failed);
        return true;
      case UdpReceiver::Step::Yield: post_turn(std::move(self)); return true;
      case UdpReceiver::Step::Wait: wait_readable(std::move(self)); return true;
    }
  }
}

void UdpReceiveLoop::finish(UdpReceiveLoopPtr self, Stop stop) {
  UdpReceiveLoop& l = *self;
  l.stop_ = stop;
  if (l.caller_slot_.is_connected()) l.caller_slot_.clear();
  l.caller_slot_ = {};
  auto handler = std::move(*l.handler_);
  l.handler_.reset();
  const auto executor = asio::get_associated_executor(handler, l.socket_->get_executor());
  asio::dispatch(executor, [handler = std::move(handler), self = std::move(self)]() mutable {
    std::move(handler)(std::move(self));
  });
}

}  // namespace tarnwick::tunnel
