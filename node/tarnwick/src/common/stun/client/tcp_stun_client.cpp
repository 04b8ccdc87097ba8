#include "tarnwick/stun_client/tcp_stun_client.hpp"

#include <sys/socket.h>

#include <random>

#include <boost/asio/as_tuple.hpp>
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
#include "velmora/async/select.hpp"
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

// An I/O step within `limit`: Timeout when it runs out, IOError for the operation's own error.
template <class Op>
asio::awaitable<velmora::Result<std::size_t, common::CommonError>> within(velmora::async::Clock& clock,
                                                                         std::chrono::nanoseconds limit, Op op) {
  auto outcome = co_await velmora::async::timeout(clock, limit, op());
  if (!outcome) co_return velmora::err(common::CommonError::Timeout{});
  const auto& [ec, n] = outcome.value();
  // The limit passed while the operation was finishing its cancellation.
  if (ec == asio::error::operation_aborted) co_return velmora::err(common::CommonError::Timeout{});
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
  if (!ec) socket->set_option(tcp::socket::reuse_address(true), ec);
  if (ec) co_return velmora::err(common::CommonError::IOError{ec});
  const int one = 1;
  (void)::setsockopt(socket->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  socket->bind(tcp::endpoint(v6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v4::any()),
                             source_port),
               ec);
  if (ec) co_return velmora::err(common::CommonError::IOError{ec});

  const tcp::endpoint server(stun_server.address(), stun_server.port());
  {
    auto connected = co_await velmora::async::timeout(
        clock, conn_timeout, socket->async_connect(server, asio::as_tuple(asio::use_awaitable)));
    if (!connected) co_return velmora::err(common::CommonError::Timeout{});
    const auto [cec] = connected.value();
    if (cec == asio::error::operation_aborted) co_return velmora::err(common::CommonError::Timeout{});
    if (cec) co_return velmora::err(common::CommonError::IOError{cec});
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
  auto wrote = co_await within(clock, io_timeout, [&] {
    return asio::async_write(*socket, asio::buffer(*bytes), asio::as_tuple(asio::use_awaitable));
  });
  if (!wrote) co_return velmora::err(std::move(wrote).error());
  if (wrote.value() == 0) co_return velmora::err(common::CommonError::IOError{std::make_error_code(std::errc::io_error)});
  const auto start = clock.now();

  std::vector<std::uint8_t> buffer(stun::kHeaderSize);
  auto header = co_await within(clock, io_timeout, [&] {
    return asio::async_read(*socket, asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
  });
  if (!header) co_return velmora::err(std::move(header).error());
  auto body = check_tcp_stun_header(buffer);
  if (!body) co_return velmora::err(std::move(body).error());
  if (body.value() != 0) {
    buffer.resize(stun::kHeaderSize + body.value());
    auto read = co_await within(clock, io_timeout, [&] {
      return asio::async_read(*socket, asio::buffer(buffer.data() + stun::kHeaderSize, body.value()),
                              asio::as_tuple(asio::use_awaitable));
    });
    if (!read) co_return velmora::err(std::move(read).error());
  }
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
