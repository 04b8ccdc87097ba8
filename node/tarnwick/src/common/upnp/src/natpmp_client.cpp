#include "tarnwick/upnp/natpmp_client.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tarnwick/common/error_constructors.hpp"
#include "velmora/async/select.hpp"

namespace tarnwick::upnp {

namespace asio = boost::asio;
using common::Error;

namespace {

// A file descriptor closed on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<asio::ip::address_v4> gateway_from_route_dump(std::span<const std::uint8_t> dump, bool& done) {
  std::size_t offset = 0;
  while (dump.size() - offset >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, dump.data() + offset, sizeof header);
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > dump.size() - offset) return std::nullopt;
    const auto message = dump.subspan(offset, header.nlmsg_len);
    offset += NLMSG_ALIGN(header.nlmsg_len);
    if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) {
      done = true;
      return std::nullopt;
    }
    if (header.nlmsg_type != RTM_NEWROUTE || message.size() < NLMSG_LENGTH(sizeof(rtmsg))) continue;
    rtmsg route;
    std::memcpy(&route, message.data() + NLMSG_HDRLEN, sizeof route);
    if (route.rtm_family != AF_INET || route.rtm_dst_len != 0 || route.rtm_type != RTN_UNICAST) continue;
    std::optional<std::uint32_t> table = route.rtm_table;
    std::optional<asio::ip::address_v4> gateway;
    std::size_t at = NLMSG_LENGTH(sizeof(rtmsg));
    while (message.size() >= at + sizeof(rtattr)) {
      rtattr attribute;
      std::memcpy(&attribute, message.data() + at, sizeof attribute);
      if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > message.size() - at) break;
      const auto payload = message.subspan(at + RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0));
      if (attribute.rta_type == RTA_GATEWAY && payload.size() == 4) {
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), payload.data(), 4);
        gateway = asio::ip::address_v4(bytes);
      } else if (attribute.rta_type == RTA_TABLE && payload.size() == 4) {
        std::uint32_t value;
        std::memcpy(&value, payload.data(), 4);
        table = value;
      }
      at += RTA_ALIGN(attribute.rta_len);
    }
    if (gateway && table == RT_TABLE_MAIN) return gateway;
  }
  return std::nullopt;
}

velmora::Result<asio::ip::address_v4, NatPmpError> default_ipv4_gateway() {
  using Kind = NatPmpError::Kind;
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) return velmora::err(NatPmpError{Kind::RouteRead, errno});
  struct {
    nlmsghdr header;
    rtmsg route;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = AF_INET;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return velmora::err(NatPmpError{Kind::RouteRead, errno});
  }
  std::array<std::uint8_t, 16384> buffer;
  for (;;) {
    const auto got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return velmora::err(NatPmpError{Kind::RouteRead, errno});
    }
    if (got == 0) break;
    bool done = false;
    auto gateway = gateway_from_route_dump(std::span(buffer.data(), static_cast<std::size_t>(got)), done);
    if (gateway) return *gateway;
    if (done) break;
  }
  return velmora::err(NatPmpError{NatPmpError::Kind::NoGateway});
}

asio::awaitable<velmora::Result<NatPmpGrant, Error>> request_natpmp_udp_mapping(velmora::async::Clock& clock,
                                                                                  asio::ip::address_v4 gateway,
                                                                                  std::uint32_t lifetime,
                                                                                  std::uint16_t private_port,
                                                                                  std::uint16_t public_port,
                                                                                  std::shared_ptr<NatPmpRefusals> refusals) {
  using Kind = NatPmpError::Kind;
  const auto gateway_text = gateway.to_string();
  auto executor = co_await asio::this_coro::executor;
  asio::ip::udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.connect(asio::ip::udp::endpoint(gateway, kNatPmpPort), ec);
  if (ec) {
    co_return velmora::err(common::error_with_formatted_context_2(
        NatPmpError{Kind::SocketOpen, ec.value()}, fmt::format("create nat-pmp client for gateway {}", gateway_text)));
  }
  const auto request = encode_udp_mapping_request(private_port, public_port, lifetime);
  socket.send(asio::buffer(request), 0, ec);
  if (ec) {
    co_return velmora::err(common::error_with_formatted_context_2(
        NatPmpError{Kind::Send, ec.value()},
        fmt::format("send nat-pmp udp mapping request private_port={} public_port={} gateway={}", private_port,
                    public_port, gateway_text)));
  }
  const auto sent_at = clock.now();
  const auto deadline = sent_at + kNatPmpReplyWait;
  const auto read_context = [&] {
    return fmt::format("read nat-pmp udp mapping response private_port={} gateway={}", private_port, gateway_text);
  };
  const auto refused_lately = [&] {
    return velmora::err(common::error_with_formatted_context_2(NatPmpError{Kind::RefusedLately}, read_context()));
  };
  const auto refusal_stands = [&] {
    return refusals && refusals->refused_since(gateway, sent_at - kNatPmpRefusalStands);
  };
  // Watched before the board is read, so that a refusal noted in between still wakes this wait.
  std::optional<velmora::async::OneshotReceiver<std::monostate>> woken;
  if (refusals) {
    auto [wake, receiver] = velmora::async::oneshot<std::monostate>();
    refusals->watch(gateway, std::move(wake));
    woken.emplace(std::move(receiver));
    if (refusal_stands()) co_return refused_lately();
  }
  using Received = velmora::Result<std::tuple<boost::system::error_code, std::size_t>, velmora::async::TimedOut>;
  std::array<std::uint8_t, 1100> buffer;
  for (;;) {
    const auto left = deadline - clock.now();
    auto receive = socket.async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    auto limited = velmora::async::timeout(clock, left, std::move(receive));
    std::optional<Received> got;
    if (woken) {
      auto notice = woken->recv();
      auto racing = velmora::async::select(std::move(limited), std::move(notice));
      auto first = co_await std::move(racing);
      if (first.index() == 1) {
        if (refusal_stands()) co_return refused_lately();
        woken.reset();  // the board let the watch go without a refusal: wait for the reply alone
        continue;
      }
      got.emplace(std::move(std::get<0>(first)));
    } else {
      got.emplace(co_await std::move(limited));
    }
    // A receive cut short by the time limit completes with operation_aborted as its value.
    if (!*got || std::get<0>(**got) == asio::error::operation_aborted) {
      co_return velmora::err(common::timeout_with_formatted_context(
          common::Elapsed{},
          fmt::format("wait nat-pmp udp mapping response private_port={} gateway={}", private_port, gateway_text)));
    }
    const auto [receive_ec, size] = **got;
    if (receive_ec) {
      if (refusals && receive_ec == asio::error::connection_refused) refusals->note(gateway, clock.now());
      co_return velmora::err(
          common::error_with_formatted_context_2(NatPmpError{Kind::Receive, receive_ec.value()}, read_context()));
    }
    const std::span<const std::uint8_t> datagram(buffer.data(), size);
    if (auto named = reply_private_port(datagram); named && *named != private_port) continue;
    auto reply = decode_reply(datagram);
    if (!reply) co_return velmora::err(common::error_with_formatted_context_2(reply.error(), read_context()));
    if (reply->kind == NatPmpReplyKind::PublicAddress) {
      co_return velmora::err(common::error_from_static_text("unexpected nat-pmp gateway response for udp mapping request"));
    }
    co_return NatPmpGrant{reply->public_port, reply->lifetime};
  }
}

}  // namespace tarnwick::upnp
