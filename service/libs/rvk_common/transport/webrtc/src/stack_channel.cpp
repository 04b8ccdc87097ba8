#include "stack_channel.hpp"

#include <algorithm>

#include "service/webrtc/dcep.hpp"
#include "service/webrtc/io_runtime.hpp"
#include "stack_peer_core.hpp"
#include "velmora/async/clock.hpp"

namespace service::webrtc {

using transport::IoError;
using transport::IoErrorKind;
using transport::io_error;
using velmora::Result;
using namespace std::chrono_literals;

void StackChannel::on_open(std::function<void()> handler) {
  auto core = core_.lock();
  if (!core) return;
  core->post([self = shared_from_this(), handler = std::move(handler)](StackPeerConnection::Core&) {
    if (self->open_) {
      handler();
    } else {
      self->open_handlers_.push_back(handler);
    }
  });
}

Result<std::shared_ptr<RawDataChannel>, IoError> StackChannel::detach() {
  std::lock_guard lock(mutex_);
  if (!open_seen_) return velmora::err(io_error(IoErrorKind::Other, "data channel is not open"));
  return std::shared_ptr<RawDataChannel>(shared_from_this());
}

boost::asio::awaitable<Result<void, IoError>> StackChannel::close() {
  auto core = core_.lock();
  if (!core) co_return Result<void, IoError>{};
  auto executor = core->executor;
  // Named before the co_await: a lambda temporary inside an awaited expression is not safe with this compiler.
  auto work = [self = shared_from_this(), core = std::move(core)]() {
    self->closed_locally(*core);
    return Result<void, IoError>{};
  };
  auto closed = co_await run_on_strand(executor, std::move(work));
  co_return closed;
}

boost::asio::awaitable<Result<std::size_t, IoError>> StackChannel::read(std::span<std::uint8_t> buffer) {
  // A reader that wrote shortly before is most likely waiting for the answer: it looks for it before it sleeps
  // (see answer_wait.hpp), so that the thread handing the message on has no one to wake.
  auto message = receiver_->try_recv();
  const auto empty = [&] { return !message && message.error().code == velmora::async::RecvErrc::empty; };
  if (empty()) {
    co_await look_for_answer_async(sent_, [&] {
      message = receiver_->try_recv();
      return !empty();
    });
  }
  if (empty()) {
    message = co_await receiver_->recv();
    if (message) sent_.answer_seen();
  }
  if (!message) co_return std::size_t{0};
  if (message->size() > buffer.size()) {
    co_return velmora::err(io_error(IoErrorKind::InvalidData, "data channel message longer than the buffer"));
  }
  std::copy(message->begin(), message->end(), buffer.begin());
  co_return message->size();
}

boost::asio::awaitable<Result<void, IoError>> StackChannel::write(std::span<const std::uint8_t> message) {
  sent_.sent_now();
  const bool empty = message.empty();
  const std::uint8_t zero = 0;
  for (;;) {
    auto core = core_.lock();
    if (!core || !stream_) co_return velmora::err(io_error(IoErrorKind::BrokenPipe, "data channel is closed"));
    auto sent = core->sctp_send(*stream_, empty ? kPpidBinaryEmpty : kPpidBinary,
                                empty ? std::span<const std::uint8_t>(&zero, 1) : message, ordered_);
    if (sent || sent.error().kind != IoErrorKind::WriteZero) co_return sent;
    core.reset();
    // The association's send buffer is full: wait for acknowledgements to free it.
    co_await velmora::async::real_clock().sleep_for(1ms);
  }
}

void StackChannel::opened(std::uint16_t stream) {
  stream_ = stream;
  open_ = true;
  {
    std::lock_guard lock(mutex_);
    open_seen_ = true;
  }
  auto handlers = std::move(open_handlers_);
  for (auto& handler : handlers) handler();
}

void StackChannel::closed_locally(StackPeerConnection::Core& core) {
  if (stream_ && core.sctp) {
    std::lock_guard lock(core.sctp_mutex);
    if (core.sctp) (void)core.sctp->reset_stream(*stream_);
  }
  ended();
}

}  // namespace service::webrtc
