#include "service/ipc/ipc_connection.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "service/transport/deadline.hpp"
#include "velmora/base/result.hpp"

namespace service::ipc {

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

IoError reset_by_peer() { return transport::io_error(transport::IoErrorKind::Other, "reset by the peer"); }

// Asio's connect takes the "try again" of a unix socket whose listener has a full backlog for a connect in
// progress and reports the socket as connected once it is writable, which it is at once. The kernel has refused
// that connect, though: it is made here, and only a connect that is really in progress is waited for.
asio::awaitable<velmora::Result<void, IoError>> connect_socket(UnixSocket& socket, std::string path) {
  const asio::local::stream_protocol::endpoint endpoint(path);
  boost::system::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return velmora::err(transport::os_error(ec));
  if (::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) {
    co_return velmora::Result<void, IoError>{};
  }
  const int code = errno;
  if (code != EINPROGRESS && code != EINTR) co_return velmora::err(transport::os_error_from_errno(code));
  auto [wait_ec] = co_await socket.async_wait(UnixSocket::wait_write, use_tuple);
  if (wait_ec) co_return velmora::err(transport::os_error(wait_ec));
  int pending = 0;
  socklen_t length = sizeof pending;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
    co_return velmora::err(transport::os_error_from_errno(errno));
  }
  if (pending != 0) co_return velmora::err(transport::os_error_from_errno(pending));
  co_return velmora::Result<void, IoError>{};
}

}  // namespace

std::string ipc_socket_path(std::string_view directory, std::string_view postfix) {
  std::string path(directory);
  path += "/ipc";
  path += postfix;
  return path;
}

asio::awaitable<velmora::Result<IpcConnection, IoError>> ipc_connect_endpoint_timeout(std::string path, uint64_t ms,
                                                                                      velmora::async::Clock& clock) {
  if (path.find('\0') != std::string::npos || path.size() >= sizeof(sockaddr_un::sun_path)) {
    co_return velmora::err(
        transport::io_error(transport::IoErrorKind::InvalidInput, "path must be shorter than SUN_LEN"));
  }
  UnixSocket socket(co_await asio::this_coro::executor);
  // On a time-out `socket` closes when it goes out of scope.
  VELMORA_CO_TRY_VOID(co_await transport::with_deadline(clock, ms, connect_socket(socket, std::move(path))));
  co_return IpcConnection(std::move(socket), clock);
}

asio::awaitable<velmora::Result<IpcConnection, IoError>> ipc_connect(uint64_t ms, std::string_view postfix,
                                                                     std::string_view directory,
                                                                     velmora::async::Clock& clock) {
  co_return co_await ipc_connect_endpoint_timeout(ipc_socket_path(directory, postfix), ms, clock);
}

asio::awaitable<velmora::Result<void, IoError>> ipc_connection_flush(IpcConnection& c) {
  if (c.write_failure_) co_return velmora::err(*c.write_failure_);
  while (!c.output_.empty()) {
    auto [ec, n] = co_await c.socket_.async_write_some(asio::buffer(c.output_.data(), c.output_.size()), use_tuple);
    if (ec == asio::error::operation_aborted) co_return velmora::err(transport::os_error(ec));  // abandoned wait
    if (ec) {
      c.write_failure_ = transport::os_error(ec);
      co_return velmora::err(*c.write_failure_);
    }
    if (n == 0)
      co_return velmora::err(
          transport::io_error(transport::IoErrorKind::WriteZero, "failed to write frame to transport"));
    c.output_.consume(n);
  }
  co_return velmora::Result<void, IoError>{};
}

asio::awaitable<velmora::Result<void, IoError>> ipc_connection_send(IpcConnection& c, const Data& message) {
  std::string text = write_data(message);
  VELMORA_CO_TRY_VOID(c.codec_.encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), c.output_));
  co_return co_await ipc_connection_flush(c);
}

asio::awaitable<velmora::Result<std::optional<Data>, IoError>> ipc_connection_next(IpcConnection& c) {
  for (;;) {
    auto decoded = c.codec_.decode(c.input_);
    if (!decoded) co_return velmora::err(std::move(decoded).error());
    if (decoded->has_value()) {
      const velmora::Bytes& frame = **decoded;
      auto message = read_data(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
      if (!message) co_return std::optional<Data>{};  // not a message: dropped without a word
      co_return std::optional<Data>(std::move(*message));
    }
    if (c.ended_) {
      if (c.input_.empty() && !c.codec_.payload_pending()) co_return velmora::err(reset_by_peer());
      // A truncated frame is reported once; the connection then has nothing more to give.
      c.input_.clear();
      c.codec_ = transport::BytesCodec();
      co_return velmora::err(transport::io_error(transport::IoErrorKind::Other, "bytes remaining on stream"));
    }
    auto room = c.input_.prepare(4096);
    auto [ec, n] = co_await c.socket_.async_read_some(asio::buffer(room.data(), room.size()), use_tuple);
    if (ec == asio::error::operation_aborted)
      co_return velmora::err(transport::os_error(ec));  // abandoned wait: stay usable
    if (ec == asio::error::eof) {
      c.ended_ = true;
      continue;
    }
    if (ec) {
      c.ended_ = true;
      c.input_.clear();
      c.codec_ = transport::BytesCodec();
      co_return velmora::err(transport::os_error(ec));
    }
    c.input_.commit(n);
  }
}

asio::awaitable<velmora::Result<std::optional<Data>, IoError>> ipc_connection_next_timeout(IpcConnection& c,
                                                                                           uint64_t ms) {
  co_return co_await transport::with_deadline(c.clock(), ms, ipc_connection_next(c));
}

bool is_final_file_progress_phase(std::string_view phase) {
  return phase == "failed" || phase == "unconfirmed" || phase == "complete" || phase == "canceled" ||
         phase == "accepted";
}

}  // namespace service::ipc
