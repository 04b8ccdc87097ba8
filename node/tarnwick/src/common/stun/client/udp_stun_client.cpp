#include "tarnwick/stun_client/udp_stun_client.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include <algorithm>
#include <random>
#include <sstream>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tarnwick/common/error_constructors.hpp"
#include "tarnwick/stun/stun_codec.hpp"
#include "tarnwick/stun/transaction_marker.hpp"
#include "velmora/async/select.hpp"
#include "velmora/base/byte_order.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::stun_client {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kTarget = "tarnwick::common::stun";

std::uint32_t draw_number() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint32_t>(generator());
}

SocketAddr to_socket_addr(const stun::TransportAddress& address) { return {address.ip, address.port}; }

std::string bytes_list(const std::vector<std::uint8_t>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

std::string tids_text(const std::vector<std::uint32_t>& tids) {
  std::string out = "[";
  for (std::size_t i = 0; i < tids.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(tids[i]);
  }
  return out + "]";
}

// One task a hub: every datagram of the socket goes to every client's receiver. After each datagram the rest of
// what the socket holds is read at once, before the next wait, so clients woken by the first datagram of a burst
// find the rest kept and take it without suspending again. Those reads go to the descriptor directly: Asio's own
// synchronous read would block the thread on a socket it made non-blocking.
asio::awaitable<void> stun_packet_listener(UdpSocketPtr socket,
                                           std::shared_ptr<velmora::async::BroadcastSender<StunPacket>> sender) {
  VELMORA_LOG_TRACE(kTarget, "start stun packet listener");
  std::vector<std::uint8_t> buffer(kStunPacketMax);
  const auto pass_on = [&](std::size_t n, const SocketAddr& from) {
    auto data = std::make_shared<const std::vector<std::uint8_t>>(buffer.begin(), buffer.begin() + n);
    VELMORA_LOG_TRACE(kTarget, "recv udp stun packet addr={} data={}", to_string(from), bytes_list(*data));
    // No receiver at this moment: the packet is dropped (send hands it back).
    (void)sender->send(StunPacket{std::move(data), from});
  };
  for (;;) {
    SocketAddr from;
    boost::system::error_code ec;
    const std::size_t n = co_await socket->async_receive_from(asio::buffer(buffer), from,
                                                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    // A longer datagram is cut to the buffer (EMSGSIZE is not an error on Linux: the datagram comes truncated).
    if (ec && ec != asio::error::message_size) {
      VELMORA_LOG_ERROR(kTarget, "udp recv_from error: {}", ec.message());
      co_return;
    }
    pass_on(n, from);
    for (;;) {
      SocketAddr more;
      socklen_t more_size = static_cast<socklen_t>(more.capacity());
      const ssize_t got = ::recvfrom(socket->native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT, more.data(),
                                     &more_size);
      if (got < 0 && errno == EINTR) continue;
      // Nothing more (or an error, which the next asynchronous read reports).
      if (got < 0) break;
      more.resize(more_size);
      pass_on(static_cast<std::size_t>(got), more);
    }
  }
}

}  // namespace

std::string to_string(const SocketAddr& addr) {
  if (addr.address().is_v6()) return fmt::format("[{}]:{}", addr.address().to_string(), addr.port());
  return fmt::format("{}:{}", addr.address().to_string(), addr.port());
}

std::string debug_string(const BindRequestResponse& r) {
  auto opt = [](const std::optional<SocketAddr>& a) { return a ? "Some(" + to_string(*a) + ")" : std::string("None"); };
  return fmt::format(
      "BindRequestResponse {{ local_addr: {}, stun_server_addr: {}, recv_from_addr: {}, mapped_socket_addr: {}, "
      "changed_socket_addr: {}, change_ip: {}, change_port: {}, real_ip_changed: {}, real_port_changed: {}, "
      "latency_us: {} }}",
      to_string(r.local_addr), to_string(r.stun_server_addr), to_string(r.recv_from_addr), opt(r.mapped_socket_addr),
      opt(r.changed_socket_addr), r.change_ip, r.change_port, r.real_ip_changed, r.real_port_changed, r.latency_us);
}

std::uint32_t latency_micros(std::chrono::nanoseconds elapsed) {
  if (elapsed.count() < 0) return 0;
  const auto seconds = static_cast<std::uint64_t>(elapsed.count() / 1'000'000'000);
  const auto nanos = static_cast<std::uint32_t>(elapsed.count() % 1'000'000'000);
  return static_cast<std::uint32_t>(seconds) * 1'000'000u + nanos / 1000u;
}

stun::TransactionId udp_transaction_id(std::uint32_t number) {
  auto id = stun::make_marked_transaction_id(0);
  velmora::store_le32(id.data() + 8, number);
  return id;
}

std::optional<SocketAddr> first_mapped_address(const stun::StunMessage& message) {
  for (const auto& entry : message.attributes) {
    const auto* known = std::get_if<stun::StunAttribute>(&entry.value);
    if (!known) continue;
    if (const auto* x = std::get_if<stun::XorMappedAddress>(known)) return to_socket_addr(x->address);
    if (const auto* m = std::get_if<stun::MappedAddress>(known)) return to_socket_addr(m->address);
  }
  return std::nullopt;
}

std::optional<SocketAddr> first_changed_address(const stun::StunMessage& message) {
  for (const auto& entry : message.attributes) {
    const auto* known = std::get_if<stun::StunAttribute>(&entry.value);
    if (!known) continue;
    if (const auto* c = std::get_if<stun::ChangedAddress>(known)) return to_socket_addr(c->address);
    if (const auto* o = std::get_if<stun::OtherAddress>(known)) return to_socket_addr(o->address);
  }
  return std::nullopt;
}

bool answer_source_allowed(const SocketAddr& server, const SocketAddr& from, bool change_ip, bool change_port) {
  if (change_ip) return true;
  if (change_port) return from.address() == server.address();
  return from == server;
}

StunSocketHub::StunSocketHub(UdpSocketPtr socket, velmora::async::Clock& clock)
    : socket_(std::move(socket)), clock_(clock), tasks_(socket_->get_executor()) {
  auto [sender, first] = velmora::async::broadcast<StunPacket>(kStunFanOutSlots);
  (void)first;  // the hub's clients subscribe on their own; until then datagrams are dropped
  sender_ = std::make_shared<velmora::async::BroadcastSender<StunPacket>>(std::move(sender));
  tasks_.spawn(stun_packet_listener(socket_, sender_), "stun_packet_listener");
}

StunSocketHub::~StunSocketHub() = default;

StunClient StunSocketHub::new_client(SocketAddr stun_server) {
  StunClient client(stun_server, socket_, clock_, sender_->subscribe());
  tasks_.spawn(StunClient::watch_deadline(client.receiver_->deadline, sender_, clock_), "stun_deadline_watch");
  return client;
}

StunClient::Receiver::~Receiver() {
  {
    std::lock_guard lock(deadline->mutex);
    deadline->client_gone = true;
  }
  deadline->wake.notify_one();
}

asio::awaitable<void> StunClient::watch_deadline(std::shared_ptr<Deadline> deadline,
                                                 std::weak_ptr<velmora::async::BroadcastSender<StunPacket>> sender,
                                                 velmora::async::Clock& clock) {
  for (;;) {
    velmora::async::MonoTime at;
    bool park = false;
    {
      std::lock_guard lock(deadline->mutex);
      if (deadline->client_gone) co_return;
      park = deadline->parked = !deadline->waiting;
      at = deadline->at;
    }
    // A wait that starts before this one begins leaves a permit, so the wake is not lost.
    if (park) {
      co_await deadline->wake.wait_alone();
      continue;
    }
    co_await clock.sleep_until(at);
    {
      std::lock_guard lock(deadline->mutex);
      if (deadline->client_gone) co_return;
      // A later wait (or none) is on by now: the loop sleeps to its deadline.
      if (!deadline->waiting || deadline->at > clock.now()) continue;
      deadline->waiting = false;
    }
    if (auto channel = sender.lock()) (void)channel->send(StunPacket{nullptr, {}});
  }
}

void StunClient::start_wait(velmora::async::MonoTime at) {
  bool wake = false;
  {
    std::lock_guard lock(receiver_->deadline->mutex);
    receiver_->deadline->waiting = true;
    receiver_->deadline->at = at;
    wake = std::exchange(receiver_->deadline->parked, false);
  }
  if (wake) receiver_->deadline->wake.notify_one();
}

void StunClient::end_wait() {
  std::lock_guard lock(receiver_->deadline->mutex);
  receiver_->deadline->waiting = false;
}

StunClient::StunClient(SocketAddr server, UdpSocketPtr socket, velmora::async::Clock& clock,
                       velmora::async::BroadcastReceiver<StunPacket> receiver)
    : stun_server_(server),
      socket_(std::move(socket)),
      clock_(&clock),
      receiver_(std::make_shared<Receiver>(std::move(receiver))),
      ignored_(std::make_shared<StunClientIgnored>()) {}

asio::awaitable<velmora::Result<BindRequestResponse, common::CommonError>> StunClient::bind_request(bool change_ip,
                                                                                                   bool change_port) {
  // Calls on one client take turns from their first send: two waits on one receiver would take each other's answers.
  auto guard = co_await receiver_->mutex.lock();
  std::vector<std::uint32_t> tids;
  for (std::uint32_t i = 0; i < req_repeat_; ++i) {
    const std::uint32_t number = draw_number();
    stun::StunMessage message;
    message.message_class = stun::StunMessageClass::Request;
    message.method = stun::kBindingMethod;
    message.transaction_id = udp_transaction_id(number);
    message.add(stun::ChangeRequest{change_ip, change_port});
    auto bytes = stun::encode_stun_message(stun::clone_stun_message(message));
    if (!bytes) {
      co_return velmora::err(common::CommonError::DynamicError{
          common::Error::from_text(stun::debug_string(bytes.error())).context("encode stun message")});
    }
    tids.push_back(number);
    VELMORA_LOG_TRACE(kTarget, "send stun request msg={} tid={}", stun::debug_string(message), number);
    // A datagram socket takes a send at once unless its buffer is full: only then is the send waited on. The
    // descriptor is written directly: Asio's synchronous send would block the thread on a full buffer.
    boost::system::error_code ec;
    ssize_t sent = -1;
    do {
      sent = ::sendto(socket_->native_handle(), bytes->data(), bytes->size(), MSG_DONTWAIT, stun_server_.data(),
                      static_cast<socklen_t>(stun_server_.size()));
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) ec = boost::system::error_code(errno, boost::system::system_category());
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec.clear();
      co_await socket_->async_send_to(asio::buffer(*bytes), stun_server_,
                                      asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return velmora::err(common::CommonError::IOError{ec});
  }
  const auto start = clock_->now();
  VELMORA_LOG_TRACE(kTarget, "waiting stun response");
  auto accepted = co_await wait_stun_response(tids, change_ip, change_port);
  if (!accepted) co_return velmora::err(std::move(accepted).error());
  const auto& [message, from] = accepted.value();
  BindRequestResponse out;
  out.stun_server_addr = stun_server_;
  out.recv_from_addr = from;
  out.mapped_socket_addr = first_mapped_address(message);
  out.changed_socket_addr = first_changed_address(message);
  out.change_ip = change_ip;
  out.change_port = change_port;
  out.real_ip_changed = from.address() != stun_server_.address();
  out.real_port_changed = from.port() != stun_server_.port();
  boost::system::error_code ec;
  out.local_addr = socket_->local_endpoint(ec);
  if (ec) co_return velmora::err(common::CommonError::IOError{ec});
  out.latency_us = latency_micros(clock_->now() - start);
  VELMORA_LOG_TRACE(kTarget, "finish stun bind request stun_host={} recv_addr={}", to_string(stun_server_),
                    to_string(from));
  co_return out;
}

asio::awaitable<velmora::Result<StunClient::Accepted, common::CommonError>> StunClient::wait_stun_response(
    const std::vector<std::uint32_t>& tids, bool change_ip, bool change_port) {
  auto now = clock_->now();
  const auto deadline = now + resp_timeout_;
  start_wait(deadline);
  struct EndWait {
    StunClient* client;
    ~EndWait() { client->end_wait(); }
  } end_wait_on_return{this};
  while (now < deadline) {
    // What is kept already is taken at once; only an empty channel is waited on (its deadline is watched by the
    // hub's task: a timer per wait would cost more than the datagram, and nine clients of one hub see every answer).
    auto packet = receiver_->receiver.try_recv();
    if (!packet && packet.error().code == velmora::async::RecvErrc::empty) packet = co_await receiver_->receiver.recv();
    now = clock_->now();
    if (packet && !packet.value().data) {
      if (now >= deadline) co_return velmora::err(common::CommonError::Timeout{});
      continue;  // another client's deadline, or one of this client's earlier waits
    }
    if (!packet) {
      if (packet.error().code == velmora::async::RecvErrc::lagged) {
        // Behind by more than the channel holds: what was lost is counted, the wait goes on with what is kept.
        ignored_->lagged += packet.error().missed;
        continue;
      }
      co_return velmora::err(common::CommonError::DynamicError{
          common::error_from_static_text("recv stun packet from broadcast channel error")});
    }
    const auto& bytes = *packet.value().data;
    const auto& from = packet.value().addr;
    if (bytes.size() < stun::kHeaderSize) continue;
    // Another client's answer (bytes 8-11 of the id at offset 16) is passed over before it is decoded.
    const std::uint32_t number = velmora::load_le32(bytes.data() + 16);
    if (std::find(tids.begin(), tids.end(), number) == tids.end()) continue;
    auto decoded = stun::decode_stun_message(bytes);
    if (!decoded) {
      if (std::holds_alternative<stun::StunCodecError>(decoded.error())) ++ignored_->undecodable;
      continue;
    }
    const auto& message = decoded.value();
    VELMORA_LOG_TRACE(kTarget, "recv stun response, msg: {} remote_addr={} stun_host={} tids={}",
                      stun::debug_string(message), to_string(from), to_string(stun_server_), tids_text(tids));
    if (message.message_class != stun::StunMessageClass::SuccessResponse || message.method != stun::kBindingMethod)
      continue;
    if (!answer_source_allowed(stun_server_, from, change_ip, change_port)) {
      ++ignored_->wrong_source;
      continue;
    }
    co_return Accepted{message, from};
  }
  co_return velmora::err(common::CommonError::Unknown{});
}

}  // namespace tarnwick::stun_client
