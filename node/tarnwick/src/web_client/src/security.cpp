#include "tarnwick/web_client/security.hpp"

#include <cstring>

#include "tarnwick/noise/protocols.hpp"
#include "tarnwick/panic/panic_hook.hpp"
#include "velmora/async/select.hpp"

namespace tarnwick::web_client {

namespace {

using tunnel::PeerManagerHeader;
using tunnel::TunnelError;
using tunnel::TunnelResult;
using tunnel::ZCPacket;
using tunnel::ZCPacketType;

constexpr std::size_t kNicHeadRoom = 20;
constexpr std::size_t kNicPayloadOffset = kNicHeadRoom + tunnel::kPeerManagerHeaderSize;

void write_header(std::uint8_t* at, std::uint8_t flags, std::size_t len) {
  PeerManagerHeader header;
  header.packet_type = 1;  // Data
  header.flags = flags;
  header.forward_counter = 1;
  header.len = static_cast<std::uint32_t>(len);
  header.encode(at);
}

// A zero-filled NIC packet with room for the secure tail behind `payload_len` bytes.
ZCPacket new_nic_packet(std::size_t payload_len) {
  tunnel::ByteBuf buf(kNicPayloadOffset + payload_len + peers::kSecureTailLen);
  std::memset(buf.data(), 0, kNicPayloadOffset + payload_len);
  buf.commit(kNicPayloadOffset + payload_len);
  return ZCPacket(std::move(buf), ZCPacketType::NIC);
}

// The minimum size of a packet of its kind that still holds a whole header (DummyTunnel has no head room).
bool holds_header(const ZCPacket& packet) {
  return packet.size() >= tunnel::head_room(packet.kind()) + tunnel::kPeerManagerHeaderSize;
}

class SecureStream final : public tunnel::ZCPacketStream {
 public:
  SecureStream(tunnel::StreamPtr inner, std::shared_ptr<WebSecureSessionHolder> holder)
      : inner_(std::move(inner)), holder_(std::move(holder)) {}

  boost::asio::awaitable<tunnel::StreamItem> next() override {
    if (refused_) {
      tunnel::StreamItem item(velmora::err(std::move(*refused_)));
      refused_.reset();
      co_return item;
    }
    auto item = co_await inner_->next();
    if (!item || !*item) co_return item;
    co_return tunnel::StreamItem(unwrap_secure_packet(*holder_, **item));
  }

  // The packet loop's plain-call path: without it every packet would cost the loop a coroutine frame and a
  // suspension here. A packet refused on this path is kept for next(), which the loop calls when this gives none.
  std::optional<ZCPacket> try_next() override {
    if (refused_) return std::nullopt;
    std::optional<ZCPacket> packet = inner_->try_next();
    if (!packet) return std::nullopt;
    auto opened = unwrap_secure_packet(*holder_, *packet);
    if (opened) return std::move(opened).value();
    refused_ = std::move(opened).error();
    return std::nullopt;
  }
  bool holds_packet() const override { return refused_.has_value() || inner_->holds_packet(); }
  std::optional<velmora::async::BareWait> wait_readable() override {
    if (refused_) return std::nullopt;
    return inner_->wait_readable();
  }

 private:
  tunnel::StreamPtr inner_;
  std::shared_ptr<WebSecureSessionHolder> holder_;
  std::optional<TunnelError> refused_;
};

class SecureSink final : public tunnel::ZCPacketSink {
 public:
  SecureSink(tunnel::SinkPtr inner, std::shared_ptr<WebSecureSessionHolder> holder)
      : inner_(std::move(inner)), holder_(std::move(holder)) {}

  boost::asio::awaitable<tunnel::VoidResult> wait_ready() override { return inner_->wait_ready(); }
  bool ready_now() override { return inner_->ready_now(); }
  tunnel::VoidResult push(ZCPacket packet) override {
    auto wrapped = wrap_secure_packet(*holder_, packet);
    // The session marked itself invalid and refuses every later packet the same way. Reporting that as a sent
    // packet would leave the link silently dead until the heartbeat's time-out; failing the send ends the session
    // now, and the connection loop reconnects at once.
    if (!wrapped) return velmora::err(tunnel::internal_error("secure datagram encrypt failed: " + wrapped.error()));
    return inner_->push(std::move(*wrapped));
  }
  bool takes_packets_at_once() const override { return inner_->takes_packets_at_once(); }
  boost::asio::awaitable<tunnel::VoidResult> flush() override { return inner_->flush(); }
  boost::asio::awaitable<tunnel::VoidResult> close() override { return inner_->close(); }

 private:
  tunnel::SinkPtr inner_;
  std::shared_ptr<WebSecureSessionHolder> holder_;
};

}  // namespace

ZCPacket build_noise_msg1_packet(std::span<const std::uint8_t> message) {
  const std::size_t payload_len = kWebNoiseMarker.size() + message.size();
  ZCPacket packet = new_nic_packet(payload_len);
  std::uint8_t* bytes = packet.bytes().data();
  write_header(bytes + kNicHeadRoom, 0, payload_len);
  std::memcpy(bytes + kNicPayloadOffset, kWebNoiseMarker.data(), kWebNoiseMarker.size());
  if (!message.empty()) std::memcpy(bytes + kNicPayloadOffset + kWebNoiseMarker.size(), message.data(), message.size());
  return packet;
}

TunnelResult<peers::RootKey> read_noise_msg2(noise::HandshakeState& state, const ZCPacket& packet) {
  if (!holds_header(packet)) return velmora::err(tunnel::invalid_packet("noise msg2 packet too short"));
  const std::span<const std::uint8_t> payload = packet.bytes().subspan(tunnel::payload_offset(packet.kind()));
  if (payload.size() < kWebNoiseMarker.size() ||
      std::memcmp(payload.data(), kWebNoiseMarker.data(), kWebNoiseMarker.size()) != 0) {
    return velmora::err(tunnel::invalid_packet("invalid noise msg2 magic"));
  }
  std::array<std::uint8_t, kMsg2PayloadBufferLen> key{};
  auto read = state.read_message(payload.subspan(kWebNoiseMarker.size()), key);
  if (!read) return velmora::err(tunnel::invalid_packet("read noise msg2 failed: " + read.error().text));
  if (*read != key.size()) {
    return velmora::err(tunnel::invalid_packet("invalid web secure root key len: " + std::to_string(*read)));
  }
  peers::RootKey root{};
  std::memcpy(root.data(), key.data(), root.size());
  return root;
}

velmora::Result<ZCPacket, std::string> wrap_secure_packet(WebSecureSessionHolder& holder, const ZCPacket& packet) {
  const std::span<const std::uint8_t> all = packet.bytes();
  const std::size_t room = std::min(tunnel::head_room(packet.kind()), all.size());
  const std::span<const std::uint8_t> inner = all.subspan(room);
  ZCPacket out = new_nic_packet(inner.size());
  std::uint8_t* bytes = out.bytes().data();
  write_header(bytes + kNicHeadRoom, 0, inner.size());
  if (!inner.empty()) std::memcpy(bytes + kNicPayloadOffset, inner.data(), inner.size());
  if (auto done = holder.session.encrypt(holder.role, out); !done) return velmora::err(done.error().message());
  return out;
}

TunnelResult<ZCPacket> unwrap_secure_packet(WebSecureSessionHolder& holder, const ZCPacket& packet) {
  if (!holds_header(packet)) return velmora::err(tunnel::invalid_packet("secure packet too short"));
  const std::span<const std::uint8_t> payload = packet.bytes().subspan(tunnel::payload_offset(packet.kind()));
  ZCPacket s = new_nic_packet(payload.size());
  std::uint8_t* bytes = s.bytes().data();
  write_header(bytes + kNicHeadRoom, tunnel::FLAG_ENCRYPTED, payload.size());
  if (!payload.empty()) std::memcpy(bytes + kNicPayloadOffset, payload.data(), payload.size());
  const std::uint8_t receive_dir = holder.role ^ 1;
  if (auto done = holder.session.decrypt(receive_dir, s); !done) {
    return velmora::err(tunnel::invalid_packet("secure datagram decrypt failed: " + done.error().message()));
  }
  tunnel::ByteBuf buf = std::move(s).into_inner();
  buf.advance(kNicPayloadOffset);
  if (buf.size() < tunnel::kPeerManagerHeaderSize) {
    return velmora::err(tunnel::invalid_packet("decrypted secure packet too short"));
  }
  return ZCPacket(std::move(buf), ZCPacketType::DummyTunnel);
}

std::pair<tunnel::StreamPtr, tunnel::SinkPtr> WebSecureTunnel::split() {
  std::lock_guard lock(halves_mutex_);
  if (!stream_ || !sink_) panic::panic("split can only be called once");
  return {std::make_unique<SecureStream>(std::move(stream_), holder_),
          std::make_unique<SecureSink>(std::move(sink_), holder_)};
}

boost::asio::awaitable<TunnelResult<tunnel::TunnelPtr>> web_noise_handshake(tunnel::TunnelPtr tunnel,
                                                                           std::string cipher,
                                                                           velmora::async::Clock& clock) {
  std::optional<tunnel::TunnelInfo> info = tunnel->info();
  auto [stream, sink] = tunnel->split();
  if (!stream || !sink) co_return velmora::err(tunnel::internal_error("tunnel already split"));
  auto params = noise::parse_params(noise::kWebClientProtocol);
  if (!params) co_return velmora::err(tunnel::internal_error("parse noise params failed: " + params.error().text));
  noise::HandshakeConfig config;
  config.params = *params;
  config.initiator = true;
  config.prologue = noise::bytes_of_label(noise::kWebClientPrologue);
  auto state = noise::HandshakeState::create(std::move(config));
  if (!state) co_return velmora::err(tunnel::internal_error("build initiator failed: " + state.error().text));
  std::array<std::uint8_t, kMsg1BufferLen> msg1{};
  auto written = state->write_message({}, msg1);
  if (!written) co_return velmora::err(tunnel::internal_error("write noise msg1 failed: " + written.error().text));

  ZCPacket packet = build_noise_msg1_packet(std::span<const std::uint8_t>(msg1.data(), *written));
  auto ready = co_await sink->wait_ready();
  if (!ready) co_return velmora::err(std::move(ready).error());
  if (auto pushed = sink->push(std::move(packet)); !pushed) co_return velmora::err(std::move(pushed).error());
  auto flushed = co_await sink->flush();
  if (!flushed) co_return velmora::err(std::move(flushed).error());

  auto waited = co_await velmora::async::timeout(clock, kMsg2Wait, stream->next());
  if (!waited) co_return velmora::err(tunnel::timeout_error());
  tunnel::StreamItem item = std::move(*waited);
  if (!item) co_return velmora::err(tunnel::shutdown_error());
  if (!*item) co_return velmora::err(std::move(*item).error());
  auto root = read_noise_msg2(*state, **item);
  if (!root) co_return velmora::err(std::move(root).error());
  auto holder = std::make_shared<WebSecureSessionHolder>(*root, std::move(cipher), clock);
  std::fill(root->begin(), root->end(), 0);
  co_return tunnel::TunnelPtr(
      std::make_unique<WebSecureTunnel>(std::move(info), std::move(stream), std::move(sink), std::move(holder)));
}

}  // namespace tarnwick::web_client
