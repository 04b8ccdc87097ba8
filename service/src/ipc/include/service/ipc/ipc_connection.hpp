#pragma once
// The client side of a local IPC channel: one unix stream socket, one `Data` message per frame.
//
// A connection belongs to one task at a time and closes its socket when dropped. All operations run on the
// caller's io_context and suspend the calling coroutine, never the thread. Time limits run on the runtime `Clock`
// the connection was made with (the real clock unless a caller passes its own); the clock must outlive it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "service/ipc/data.hpp"
#include "service/transport/byte_buffer.hpp"
#include "service/transport/bytes_codec.hpp"
#include "service/transport/io_error.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/base/result.hpp"

namespace service::ipc {

namespace asio = boost::asio;
using transport::IoError;
using UnixSocket = asio::local::stream_protocol::socket;

class IpcConnection {
 public:
  static constexpr size_t kBufferCapacity = 8192;

  explicit IpcConnection(UnixSocket socket, velmora::async::Clock& clock = velmora::async::real_clock())
      : socket_(std::move(socket)), clock_(&clock) {}
  IpcConnection(IpcConnection&&) noexcept = default;
  IpcConnection& operator=(IpcConnection&&) noexcept = default;

  UnixSocket& socket() { return socket_; }
  velmora::async::Clock& clock() const { return *clock_; }
  // Frames announcing a longer payload fail the read with "Too big packet" before anything is allocated for them
  // (protected channels limit them; a client connection keeps no limit).
  void set_max_frame_length(size_t length) { codec_.max_packet_length = length; }

 private:
  friend asio::awaitable<velmora::Result<void, IoError>> ipc_connection_send(IpcConnection&, const Data&);
  friend asio::awaitable<velmora::Result<void, IoError>> ipc_connection_flush(IpcConnection&);
  friend asio::awaitable<velmora::Result<std::optional<Data>, IoError>> ipc_connection_next(IpcConnection&);

  UnixSocket socket_;
  velmora::async::Clock* clock_;  // not owned
  transport::BytesCodec codec_;   // framing on, no length limit unless set
  transport::ByteBuffer input_{kBufferCapacity};
  transport::ByteBuffer output_{kBufferCapacity};
  bool ended_ = false;  // end of input or a read failure: no more frames are read
  // The error of a write the socket refused: every later send fails with it, without touching the socket. Once
  // a write has failed the socket's readiness for writing has been reported and taken, so another wait for it
  // would never end.
  std::optional<IoError> write_failure_;
};

// The socket path of a channel: the channel directory, then "ipc" followed by the postfix (the main channel has
// the empty postfix, the service channel "_service").
std::string ipc_socket_path(std::string_view directory, std::string_view postfix);

// Connects to the socket at `path` within `ms` milliseconds. Fails at once with an invalid-input error for a path
// that holds a NUL byte or does not fit a socket address, with the system's error when nothing listens there,
// and with "deadline has elapsed" when the limit passes first (the half-open socket is closed). A connect that
// completes at the same wake-up as the limit succeeds; a limit too large for the clock means no limit. The limit
// and every later one of the connection run on `clock`.
asio::awaitable<velmora::Result<IpcConnection, IoError>> ipc_connect_endpoint_timeout(
    std::string path, uint64_t ms, velmora::async::Clock& clock = velmora::async::real_clock());

// Connects to the channel of `postfix` whose sockets live in `directory` (the configuration store's IPC
// directory for the user and postfix).
asio::awaitable<velmora::Result<IpcConnection, IoError>> ipc_connect(
    uint64_t ms, std::string_view postfix, std::string_view directory,
    velmora::async::Clock& clock = velmora::async::real_clock());

// Writes the message as one frame and waits until every byte queued on the connection has been written; bytes of
// an earlier send whose wait was abandoned go out first. After a write the socket refused (the peer went away),
// this and every later send fail at once with that write's error.
asio::awaitable<velmora::Result<void, IoError>> ipc_connection_send(IpcConnection& connection, const Data& message);
asio::awaitable<velmora::Result<void, IoError>> ipc_connection_flush(IpcConnection& connection);

// The next message; nullopt ("no message") when the frame is not UTF-8 or holds no valid `Data`. At the end of
// the stream: "reset by the peer" between frames, "bytes remaining on stream" inside one (then "reset by the
// peer" on every later call).
asio::awaitable<velmora::Result<std::optional<Data>, IoError>> ipc_connection_next(IpcConnection& connection);

// `ipc_connection_next` within `ms` milliseconds on the connection's clock, else "deadline has elapsed"; bytes
// already read stay buffered so a later call continues the same frame.
asio::awaitable<velmora::Result<std::optional<Data>, IoError>> ipc_connection_next_timeout(IpcConnection& connection,
                                                                                           uint64_t ms);

// True exactly for "failed", "unconfirmed", "complete", "canceled" and "accepted".
bool is_final_file_progress_phase(std::string_view phase);

}  // namespace service::ipc
