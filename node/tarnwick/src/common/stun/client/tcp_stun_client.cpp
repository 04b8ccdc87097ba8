#include "tarnwick/stun_client/tcp_stun_client.hpp"

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <random>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/completion_condition.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "tarnwick/common/error_constructors.hpp"
#include "tarnwick/stun/stun_codec.hpp"
#include "tarnwick/stun/transaction_marker.hpp"
#include "tarnwick/stun_client/udp_stun_client.hpp"
#include "velmora/base/byte_order.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::stun_client {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace {

constexpr std::string_view kTarget = "tarnwick::common::stun";

using Outcome = velmora::Result<BindRequestResponse, common::CommonError>;

common::CommonError decode_error(std::string text) { return common::CommonError::MessageDecodeError{std::move(text)}; }

std::uint32_t draw_number() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint32_t>(generator());
}

using StepOutcome = std::tuple<boost::system::error_code, std::size_t>;

struct StepLimit {
  std::atomic<int> state{0};  // 0: the step runs, 1: the step ended first, 2: the limit passed first
  asio::cancellation_signal stop_watch;
};

// Sleeps to `at` and, unless the step ended first, cancels the socket's operations.
asio::awaitable<void> watch_step(velmora::async::Clock& clock, velmora::async::MonoTime at,
                                 std::shared_ptr<StepLimit> limit, std::weak_ptr<tcp::socket> socket) {
  const auto ec = co_await clock.sleep_until_or_cancelled(at);
  int running = 0;
  if (ec || !limit->state.compare_exchange_strong(running, 2)) co_return;
  if (auto open = socket.lock()) {
    boost::system::error_code ignored;
    open->cancel(ignored);
  }
}

// An I/O step of `socket` within `limit`: Timeout when it runs out, IOError for the operation's own error. The
// step runs in the caller and one sleeping task cancels it at the limit (a race of two tasks for every step would
// cost more than the step on a nearby server).
template <class Op>
asio::awaitable<velmora::Result<std::size_t, common::CommonError>> within(velmora::async::Clock& clock,
                                                                         std::chrono::nanoseconds limit,
                                                                         const std::shared_ptr<tcp::socket>& socket,
                                                                         Op op) {
  auto executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<StepLimit>();
  auto watcher = watch_step(clock, clock.now() + limit, shared, socket);
  // The signal lives in `shared`, which the completion keeps until the watcher's frame is gone.
  asio::co_spawn(executor, std::move(watcher),
                 asio::bind_cancellation_slot(shared->stop_watch.slot(), [shared, executor](std::exception_ptr) {
                   asio::post(executor, [keep = shared] {});
                 }));
  auto step = op();
  const StepOutcome outcome = co_await std::move(step);
  const bool limit_passed = shared->state.exchange(1) == 2;
  shared->stop_watch.emit(asio::cancellation_type::terminal);
  const auto& [ec, n] = outcome;
  // The limit passed while the operation was ending: its cancellation is the time-out.
  if (ec == asio::error::operation_aborted || (limit_passed && ec)) co_return velmora::err(common::CommonError::Timeout{});
  if (ec) co_return velmora::err(common::CommonError::IOError{ec});
  co_return n;
}

}  // namespace

velmora::Result<std::size_t, common::CommonError> check_tcp_stun_header(std::span<const std::uint8_t> header) {
  if (header.size() < stun::kHeaderSize) return velmora::err(decode_error("invalid stun message"));
  if (header[0] > 63) return velmora::err(decode_error("invalid stun message type"));
  const std::size_t length = velmora::load_be16(header.data() + 2);
  if (length % 4 != 0) return velmora::err(decode_error("invalid stun message length"));
  if (length > kTcpStunMaxBody) return velmora::err(decode_error("stun message too large"));
  return length;
}

std::string debug_string(const TcpStunClient& c) {
  return fmt::format("TcpStunClient {{ stun_server: {}, conn_timeout: {}ns, io_timeout: {}ns, source_port: {} }}",
                     to_string(c.stun_server), c.conn_timeout.count(), c.io_timeout.count(), c.source_port);
}

asio::awaitable<Outcome> TcpStunClient::bind_request(asio::any_io_executor executor,
                                                     velmora::async::Clock& clock) const {
  const bool v6 = stun_server.address().is_v6();
  auto socket = std::make_shared<tcp::socket>(executor);
  boost::system::error_code ec;
  socket->open(v6 ? tcp::v6() : tcp::v4(), ec);
  if (ec) co_return velmora::err(common::CommonError::IOError{ec});
  if (v6) socket->set_option(asio::ip::v6_only(true), ec);
  if (!ec) socket->non_blocking(true, ec);
  if (ec) co_return velmora::err(common::CommonError::IOError{ec});
  // Bound before the connect even for the system's choice: a port the connect picks by itself cannot be bound
  // by the next socket that asks for it (the detection's second request from the same port).
  socket->set_option(tcp::socket::reuse_address(true), ec);
  if (ec) co_return velmora::err(common::CommonError::IOError{ec});
  const int one = 1;
  (void)::setsockopt(socket->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  socket->bind(tcp::endpoint(v6 ? asio::ip::address(asio::ip::address_v6::any())
                                : asio::ip::address(asio::ip::address_v4::any()),
                             source_port),
               ec);
  if (ec) co_return velmora::err(common::CommonError::IOError{ec});

  const tcp::endpoint server(stun_server.address(), stun_server.port());
  {
    auto connected = co_await within(clock, conn_timeout, socket, [&]() -> asio::awaitable<StepOutcome> {
      auto [cec] = co_await socket->async_connect(server, asio::as_tuple(asio::use_awaitable));
      co_return StepOutcome{cec, 0};
    });
    if (!connected) co_return velmora::err(std::move(connected).error());
  }
  socket->set_option(asio::socket_base::linger(true, 0), ec);  // a failure here is no error
  BindRequestResponse out;
  {
    const auto local = socket->local_endpoint(ec);
    if (ec) co_return velmora::err(common::CommonError::IOError{ec});
    out.local_addr = SocketAddr(local.address(), local.port());
  }
  stun::StunMessage request;
  request.message_class = stun::StunMessageClass::Request;
  request.method = stun::kBindingMethod;
  request.transaction_id = stun::make_marked_transaction_id(0);
  velmora::store_le32(request.transaction_id.data() + 8, draw_number());
  auto bytes = stun::encode_stun_message(stun::clone_stun_message(request));
  if (!bytes) {
    co_return velmora::err(common::CommonError::DynamicError{
        common::Error::from_text(stun::debug_string(bytes.error())).context("encode tcp stun message")});
  }
  // The socket is non-blocking and the request is a few dozen bytes on a fresh connection: it is taken at once,
  // and only what it did not take is waited on.
  std::size_t taken = socket->write_some(asio::buffer(*bytes), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec.clear();
    taken = 0;
  }
  if (ec) co_return velmora::err(common::CommonError::IOError{ec});
  if (taken < bytes->size()) {
    auto wrote = co_await within(clock, io_timeout, socket, [&] {
      return asio::async_write(*socket, asio::buffer(bytes->data() + taken, bytes->size() - taken),
                               asio::as_tuple(asio::use_awaitable));
    });
    if (!wrote) co_return velmora::err(std::move(wrote).error());
    if (wrote.value() == 0) {
      co_return velmora::err(common::CommonError::IOError{std::make_error_code(std::errc::io_error)});
    }
  }
  const auto start = clock.now();

  // The header's read takes whatever has come with it, so an answer that arrives in one segment (nearly every one)
  // is read by one wait; only a body still missing after it is waited on again.
  std::vector<std::uint8_t> buffer(stun::kHeaderSize + kTcpStunMaxBody);
  auto header = co_await within(clock, io_timeout, socket, [&] {
    return asio::async_read(*socket, asio::buffer(buffer), asio::transfer_at_least(stun::kHeaderSize),
                            asio::as_tuple(asio::use_awaitable));
  });
  if (!header) co_return velmora::err(std::move(header).error());
  const std::size_t have = header.value();
  auto body = check_tcp_stun_header(std::span<const std::uint8_t>(buffer.data(), stun::kHeaderSize));
  if (!body) co_return velmora::err(std::move(body).error());
  const std::size_t whole = stun::kHeaderSize + body.value();
  if (have < whole) {
    auto read = co_await within(clock, io_timeout, socket, [&] {
      return asio::async_read(*socket, asio::buffer(buffer.data() + have, whole - have),
                              asio::as_tuple(asio::use_awaitable));
    });
    if (!read) co_return velmora::err(std::move(read).error());
  }
  // Bytes after the message (a peer that sent more) are not part of it.
  buffer.resize(whole);
  auto decoded = stun::decode_stun_message(buffer);
  if (!decoded) {
    if (const auto* codec = std::get_if<stun::StunCodecError>(&decoded.error())) {
      co_return velmora::err(common::CommonError::DynamicError{
          common::Error::from_text(stun::debug_string(*codec)).context("decode tcp stun message")});
    }
    co_return velmora::err(decode_error("invalid stun message"));
  }
  const auto& message = decoded.value();
  if (message.message_class != stun::StunMessageClass::SuccessResponse || message.method != stun::kBindingMethod ||
      !std::equal(message.transaction_id.begin() + 8, message.transaction_id.end(),
                  request.transaction_id.begin() + 8)) {
    co_return velmora::err(decode_error("unexpected stun response"));
  }
  out.latency_us = latency_micros(clock.now() - start);
  out.stun_server_addr = stun_server;
  out.recv_from_addr = stun_server;
  out.mapped_socket_addr = first_mapped_address(message);
  VELMORA_LOG_TRACE(kTarget, "bind_request {} -> {}", debug_string(*this), debug_string(out));
  co_return out;
}

}  // namespace tarnwick::stun_client
