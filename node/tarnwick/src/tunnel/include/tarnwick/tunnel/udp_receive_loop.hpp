#pragma once
// The UDP tunnel's receive loop driven by plain completion handlers. A datagram that arrives after a quiet spell
// finds every cache cold, and each layer between the reactor's report and the recvmmsg costs microseconds: a
// coroutine's resume through Asio's awaitable machinery took about twice the instructions of a plain handler and its
// next wait. So the loop waits for readiness with a plain handler and hands each batch to its consumer by a plain
// call, and gives control back to the coroutine that runs it only where a step has to wait (a consumer that meets a
// full ring), when the socket breaks, or when that coroutine is cancelled.
//
// Ownership: while the loop runs, it belongs to the operation it waits on (the socket's wait, or the continuation it
// posted to let other work run), and that operation's handler owns the caller's completion handler through it. So
// closing the socket or destroying the io_context frees the loop, its consumer and the waiting coroutine, with no
// cycle left behind; when the loop stops it is handed back with the completion.
//
// Threads: the socket's executor must be single-threaded or a strand, and the coroutine that runs the loop must run
// on it (the loop, its consumer and the cancellation all run there).

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

#include "tarnwick/tunnel/udp_socket_io.hpp"

namespace tarnwick::tunnel {

// What a receive loop does with the datagrams it takes. Called on the socket's executor, never concurrently.
class UdpBatchConsumer {
 public:
  virtual ~UdpBatchConsumer() = default;
  // Takes batch[next..] by plain calls, advancing `next` past each datagram it is done with. Returns false when it
  // stopped at one that has to wait (kept by the consumer itself): the loop then stops as Declined, and the caller
  // finishes that datagram by waiting before it runs the loop again, which goes on with batch[next..].
  virtual bool consume(std::vector<ReceivedDatagram>& batch, std::size_t& next, const UdpReceiver& receiver) = 0;
  // A transient socket error (one datagram lost, the socket still works): counted and logged; the loop goes on.
  virtual void transient_error(const boost::system::error_code& ec) = 0;
};

class UdpReceiveLoop;
using UdpReceiveLoopPtr = std::unique_ptr<UdpReceiveLoop>;

class UdpReceiveLoop {
 public:
  enum class Stop {
    None,       // not stopped yet
    Declined,   // the consumer has a datagram to finish by waiting
    Failed,     // the socket gave an error that is not transient (error()), or was closed (operation_aborted)
    Cancelled,  // the coroutine running the loop was cancelled
    Threw,      // the consumer threw; rethrow() passes it on
  };

  UdpReceiveLoop(UdpSocketPtr socket, std::unique_ptr<UdpBatchConsumer> consumer,
                 const velmora::async::Clock& clock = velmora::async::real_clock());
  UdpReceiveLoop(const UdpReceiveLoop&) = delete;
  UdpReceiveLoop& operator=(const UdpReceiveLoop&) = delete;

  Stop stop() const { return stop_; }
  const boost::system::error_code& error() const { return error_; }
  // Throws what stopped the loop when that was the consumer's exception or the caller's cancellation (as
  // operation_aborted, as a cancelled wait throws); returns otherwise.
  void rethrow_if_cancelled_or_threw() const;
  UdpBatchConsumer& consumer() { return *consumer_; }
  const UdpReceiver& receiver() const { return receiver_; }

  // Runs `loop` until it stops; completes with the loop handed back (stop() says why). Cancelling the caller stops
  // it as Cancelled. The first step is posted, never run inside this call.
  template <boost::asio::completion_token_for<void(UdpReceiveLoopPtr)> Token>
  static auto run(UdpReceiveLoopPtr loop, Token&& token) {
    return boost::asio::async_initiate<Token, void(UdpReceiveLoopPtr)>(Initiation{}, token, std::move(loop));
  }

 private:
  struct Initiation {
    template <class Handler>
    void operator()(Handler handler, UdpReceiveLoopPtr loop) const {
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      UdpReceiveLoop& self = *loop;
      self.begin(boost::asio::any_completion_handler<void(UdpReceiveLoopPtr)>(std::move(handler)), slot);
      // Posted: the caller is still being suspended while the initiation runs.
      post_turn(std::move(loop));
    }
  };
  // Installed in the caller's cancellation slot while the loop runs.
  struct CancelLoop {
    UdpReceiveLoop* loop;
    void operator()(boost::asio::cancellation_type type) const;
  };

  void begin(boost::asio::any_completion_handler<void(UdpReceiveLoopPtr)> handler,
             boost::asio::cancellation_slot slot);
  // The loop's turn: the rest of the batch, then the socket, until it waits, yields or stops. `self` is this.
  static void advance(UdpReceiveLoopPtr self);
  static bool advance_until_handed_on(UdpReceiveLoopPtr& self);
  static void wait_readable(UdpReceiveLoopPtr self);
  // The socket's wait completed, with success or not.
  static void readable(UdpReceiveLoopPtr self, const boost::system::error_code& ec);
  static void post_turn(UdpReceiveLoopPtr self);
  static void finish(UdpReceiveLoopPtr self, Stop stop);
  void cancel();

  UdpSocketPtr socket_;
  UdpReceiver receiver_;
  std::unique_ptr<UdpBatchConsumer> consumer_;
  std::vector<ReceivedDatagram> batch_;
  std::size_t next_ = 0;  // batch_[next_..] is still to be consumed
  Stop stop_ = Stop::None;
  boost::system::error_code error_;
  std::exception_ptr thrown_;
  bool waiting_ = false;    // the socket's wait is pending
  bool cancelled_ = false;  // the caller asked to stop
  std::optional<boost::asio::any_completion_handler<void(UdpReceiveLoopPtr)>> handler_;
  boost::asio::cancellation_slot caller_slot_;
  boost::asio::cancellation_signal wait_cancel_;  // stops the socket's wait alone, not other users of the socket
};

}  // namespace tarnwick::tunnel
