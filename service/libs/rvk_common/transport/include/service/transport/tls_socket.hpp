#pragma once
// A client TLS connection on which OpenSSL reads and writes the non-blocking socket itself, waiting for the socket
// through asio when it would block. Beside asio::ssl::stream it saves the copy of every record through a memory
// BIO and the hand-off per record: an SSL_write of a whole message goes straight from the caller's bytes to the
// kernel. It offers the parts of asio::ssl::stream's interface that the transports use (an asynchronous stream
// for Beast, the handshake, the shutdown), and the errors it reports are asio's for the same failures.
//
// One read and one write may be pending at the same time, as on a socket; the completion handlers run on the
// socket's executor, never inside the call that starts the operation.

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace service::transport {

namespace asio = boost::asio;

class TlsSocketStream {
 public:
  using next_layer_type = asio::ip::tcp::socket;
  using lowest_layer_type = next_layer_type::lowest_layer_type;
  using executor_type = next_layer_type::executor_type;
  using native_handle_type = SSL*;

  // What one step of OpenSSL asks for.
  enum class Step { Done, WantRead, WantWrite, Failed };
  struct StepResult {
    Step step = Step::Failed;
    std::size_t bytes = 0;
    boost::system::error_code ec;
  };

  TlsSocketStream(asio::ip::tcp::socket socket, asio::ssl::context& context);
  ~TlsSocketStream();
  TlsSocketStream(const TlsSocketStream&) = delete;
  TlsSocketStream& operator=(const TlsSocketStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  next_layer_type& next_layer() { return socket_; }
  const next_layer_type& next_layer() const { return socket_; }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  SSL* native_handle() { return ssl_; }

  // Steps of the operations below, each one call into OpenSSL.
  StepResult handshake_step();
  StepResult read_step(void* into, std::size_t size);
  StepResult write_step(const void* from, std::size_t size);
  // Sends this end's close alert (the peer's is not waited for).
  StepResult shutdown_step();
  // Sends what OpenSSL has written since the last send: Done once all of it is out, WantWrite while the socket
  // is full.
  StepResult flush_step();
  bool has_outgoing() const { return outgoing_sent_ < outgoing_.size(); }
  // OpenSSL's records, gathered so that a write of a whole message costs one send (see tls_socket.cpp).
  int stage_outgoing(const std::uint8_t* bytes, std::size_t size);

  // Runs `step` until it is done or failed, waiting for the socket as it asks; completes with (ec, bytes).
  template <class StepFn, class Token>
  auto async_run(StepFn step, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        RunOp<StepFn, true>{*this, std::move(step)}, token, socket_);
  }
  // The same for a step without a byte count; completes with (ec).
  template <class StepFn, class Token>
  auto async_run_void(StepFn step, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code)>(RunOp<StepFn, false>{*this, std::move(step)},
                                                                       token, socket_);
  }

  template <class Token>
  auto async_handshake(asio::ssl::stream_base::handshake_type, Token&& token) {
    return async_run_void([](TlsSocketStream& s) { return s.handshake_step(); }, std::forward<Token>(token));
  }
  template <class Token>
  auto async_shutdown(Token&& token) {
    return async_run_void([](TlsSocketStream& s) { return s.shutdown_step(); }, std::forward<Token>(token));
  }

  // Reads into the first non-empty buffer, as asio::ssl::stream does.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    asio::mutable_buffer into;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      if (asio::buffer_size(*it) != 0) {
        into = *it;
        break;
      }
    }
    return async_run([into](TlsSocketStream& s) { return s.read_step(into.data(), into.size()); },
                     std::forward<Token>(token));
  }

  // Writes the whole sequence as one SSL_write: a sequence of several buffers (a frame header before its payload)
  // is gathered first, so that it does not cost a record of its own.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    asio::const_buffer from;
    std::size_t pieces = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      if (asio::buffer_size(*it) == 0) continue;
      if (pieces++ == 0) from = *it;
    }
    if (pieces > 1) {
      gathered_.resize(asio::buffer_size(buffers));
      asio::buffer_copy(asio::buffer(gathered_), buffers);
      from = asio::buffer(gathered_);
    }
    return async_run([from](TlsSocketStream& s) { return s.write_step(from.data(), from.size()); },
                     std::forward<Token>(token));
  }

 private:
  template <class StepFn, bool WithBytes>
  struct RunOp {
    TlsSocketStream& stream;
    StepFn step;
    bool started = false;
    StepResult held{Step::WantRead, 0, {}};

    template <class Self>
    static void finish(Self& self, const boost::system::error_code& ec, std::size_t bytes) {
      if constexpr (WithBytes) {
        self.complete(ec, bytes);
      } else {
        (void)bytes;
        self.complete(ec);
      }
    }

    template <class Self>
    void operator()(Self& self, boost::system::error_code wait_error = {}) {
      const bool first = !started;
      started = true;
      if (wait_error) return finish(self, wait_error, 0);
      // A result kept while its records went out.
      if (held.step == Step::Done || held.step == Step::Failed) {
        const StepResult flushed = stream.flush_step();
        if (flushed.step == Step::WantWrite)
          return stream.socket_.async_wait(asio::socket_base::wait_write, std::move(self));
        return finish(self, flushed.ec ? flushed.ec : held.ec, held.bytes);
      }
      StepResult result = step(stream);
      if (stream.has_outgoing()) {
        const StepResult flushed = stream.flush_step();
        if (flushed.step == Step::Failed) result = flushed;
        if (flushed.step == Step::WantWrite) {
          if (result.step == Step::Done || result.step == Step::Failed) held = result;
          return stream.socket_.async_wait(asio::socket_base::wait_write, std::move(self));
        }
      }
      switch (result.step) {
        case Step::WantRead:
          return stream.socket_.async_wait(asio::socket_base::wait_read, std::move(self));
        case Step::WantWrite:
          return stream.socket_.async_wait(asio::socket_base::wait_write, std::move(self));
        case Step::Done:
        case Step::Failed:
          break;
      }
      if (!first) return finish(self, result.ec, result.bytes);
      // Never complete inside the initiating call: the handler runs from the executor's queue.
      asio::post(stream.socket_.get_executor(),
                 [self = std::move(self), result]() mutable { finish(self, result.ec, result.bytes); });
    }
  };

  asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  std::vector<std::uint8_t> gathered_;
  std::vector<std::uint8_t> outgoing_;
  std::size_t outgoing_sent_ = 0;
};

// Closing a WebSocket over this stream: this end's close alert, then the TCP connection's own teardown.
void teardown(boost::beast::role_type role, TlsSocketStream& stream, boost::system::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type role, TlsSocketStream& stream, Handler&& handler) {
  stream.async_run_void([](TlsSocketStream& s) { return s.shutdown_step(); },
                        [role, &stream, handler = std::forward<Handler>(handler)](boost::system::error_code) mutable {
                     using boost::beast::websocket::async_teardown;
                     async_teardown(role, stream.next_layer(), std::move(handler));
                   });
}

}  // namespace service::transport
