// The STUN responder of the UDP listener: tells the node's own STUN client the address and port its request came
// from, so a node learns its public mapping from the port its peers reach it on.
//
// Answered: any STUN request or indication whose transaction id starts with the node's marker (the method is not
// looked at; a response is never answered). The answer is a Binding success response whose transaction id is the
// marker, four zero bytes and bytes 8-11 of the request's id, with exactly one XOR-MAPPED-ADDRESS holding the
// request's source. A CHANGE-REQUEST with either flag set makes the answer leave from a fresh socket on an ephemeral
// port instead of the listener's.

#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include <boost/asio/ip/udp.hpp>

#include "tarnwick/common/error_constructors.hpp"
#include "tarnwick/stun/stun_codec.hpp"
#include "tarnwick/stun/transaction_marker.hpp"
#include "tarnwick/tunnel/socket_setup.hpp"
#include "tarnwick/tunnel/udp_listener.hpp"
#include "velmora/base/byte_order.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::tunnel {
namespace {

constexpr std::string_view kTarget = "tarnwick::tunnel::udp";

std::string endpoint_text(const UdpEndpoint& ep) {
  std::ostringstream s;
  s << ep;
  return s.str();
}

}  // namespace

asio::awaitable<velmora::Result<void, common::Error>> respond_stun_packet(UdpSocketPtr socket, ZCPacket packet,
                                                                         UdpEndpoint from) {
  auto decoded = stun::decode_stun_message(packet.bytes());
  if (!decoded) {
    const auto& failure = decoded.error();
    if (std::holds_alternative<stun::BrokenStunMessage>(failure)) {
      co_return velmora::err(common::error_from_text("stun decode broken message error: " + stun::debug_string(failure)));
    }
    co_return velmora::err(common::error_from_text("stun decode error: " + stun::debug_string(failure)));
  }
  const stun::StunMessage& request = decoded.value();
  if (!stun::has_transaction_marker(request.transaction_id)) {
    co_return velmora::err(common::error_from_static_text("stun req tid not from tarnwick"));
  }
  // A response is never answered: this responder's own answers carry the marker, so two listeners that answered
  // responses would answer each other for ever, set off by one datagram whose source names the other listener.
  if (request.message_class == stun::StunMessageClass::SuccessResponse ||
      request.message_class == stun::StunMessageClass::ErrorResponse) {
    co_return velmora::err(common::error_from_static_text("stun response not answered"));
  }

  stun::StunMessage response;
  response.message_class = stun::StunMessageClass::SuccessResponse;
  response.method = stun::kBindingMethod;
  const std::uint32_t tail = velmora::load_be32(request.transaction_id.data() + 8);
  response.transaction_id = stun::make_marked_transaction_id(tail);
  response.add(stun::XorMappedAddress{{from.address(), from.port()}});
  auto encoded = stun::encode_stun_message(stun::clone_stun_message(response));
  if (!encoded) {
    co_return velmora::err(common::error_from_text("stun encode error: " + stun::debug_string(encoded.error())));
  }

  bool change = false;
  if (const auto* change_request = request.first<stun::ChangeRequest>()) {
    change = change_request->change_ip || change_request->change_port;
  }
  // The answer socket: a fresh one on an ephemeral port when the request asks for another port or address (this
  // node has one address per listener socket, so another port is what it can give), else the listener's.
  std::optional<UdpSocket> fresh;
  UdpSocket* out = socket.get();
  if (change) {
    fresh.emplace(socket->get_executor());
    boost::system::error_code ec;
    const auto local = from.address().is_v4() ? UdpEndpoint(boost::asio::ip::address_v4::any(), 0)
                                              : UdpEndpoint(boost::asio::ip::address_v6::any(), 0);
    // Made here rather than by the runtime's open, so that it is close-on-exec from the start: a program the node
    // starts meanwhile must not inherit it.
    const int fd = create_datagram_socket(local.address().is_v4() ? AF_INET : AF_INET6, ec);
    if (fd >= 0) {
      fresh->assign(local.protocol(), fd, ec);
      if (ec) ::close(fd);
    }
    if (!ec) fresh->bind(local, ec);
    if (ec) co_return velmora::err(common::error_from_io_error(ec));
    out = &*fresh;
  }
  auto ec = co_await send_to(*out, *encoded, from);
  if (ec) co_return velmora::err(common::io_error_with_context(ec, "send stun response error"));
  velmora::log::event(velmora::log::Level::Debug, kTarget, "udp respond stun packet done",
                      {{"addr", endpoint_text(from)},
                       {"req_msg", stun::debug_string(request)},
                       {"change_req", change ? "true" : "false"}});
  co_return velmora::Result<void, common::Error>{};
}

}  // namespace tarnwick::tunnel
