// The channels of a stack peer connection: ours opened once SCTP is up (even streams for the DTLS client, odd
// ones for the server), the peer's accepted from its DCEP OPEN, and either ended by a stream reset.

#include <mutex>
#include <variant>

#include "service/webrtc/dcep.hpp"
#include "stack_channel.hpp"
#include "stack_peer_core.hpp"
#include "velmora/log/log.hpp"

namespace service::webrtc {

namespace {

// Keeps the map from SCTP stream number to channel and turns DCEP messages, data and resets into
// calls on the channel found there. Messages and resets arrive through the strand, the map's only
// writer, so lookups here take no lock, while inserts and erases hold channels_mutex against
// readers on other threads. Channels made before SCTP is up wait in a list until the numbering is
// settled by the DTLS role.
constexpr std::string_view kLogTarget = "rvk_common::webrtc";

}  // namespace

void StackPeerConnection::Core::open_channel(const std::shared_ptr<StackChannel>& channel) {
  const std::uint16_t stream = next_stream;
  // Steps of two keep our parity: a DTLS server's channels get 1, 3, 5 and cannot collide with the
  // client's 0, 2, 4.
  next_stream = static_cast<std::uint16_t>(next_stream + 2);
  channel->assign(stream);
  {
    // Registered before the OPEN is sent, so that the peer's ACK finds the channel and marks it
    // open.
    std::lock_guard lock(channels_mutex);
    channels[stream] = channel;
  }
  const auto open = write_dcep(DcepOpen{.channel_type = channel->ordered() ? kChannelReliable : kChannelUnorderedBit,
                                        .label = channel->label()});
  (void)sctp_send(stream, kPpidDcep, open, true);
}

void StackPeerConnection::Core::on_sctp_connected() {
  next_stream = dtls_client ? 0 : 1;
  for (auto& channel : std::exchange(waiting, {})) open_channel(channel);
}

void StackPeerConnection::Core::on_sctp_message(std::uint16_t stream, std::uint32_t ppid, velmora::Bytes message) {
  if (closed) return;
  if (ppid == kPpidDcep) {
    auto parsed = parse_dcep(message);
    if (!parsed) {
      VELMORA_LOG_DEBUG(kLogTarget, "WebRTC DCEP message refused: {}", parsed.error().message);
      return;
    }
    if (std::holds_alternative<DcepAck>(*parsed)) {
      if (auto it = channels.find(stream); it != channels.end()) it->second->opened(stream);
      return;
    }
    const auto& open = std::get<DcepOpen>(*parsed);
    std::optional<std::uint16_t> lifetime, retransmits;
    // The mask drops the unordered bit: 0x81 counts as 0x01, a retransmit limit, and 0x82 as 0x02,
    // a lifetime. Other types leave both unset.
    if ((open.channel_type & 0x7F) == 0x01) retransmits = static_cast<std::uint16_t>(open.reliability);
    if ((open.channel_type & 0x7F) == 0x02) lifetime = static_cast<std::uint16_t>(open.reliability);
    auto channel = std::make_shared<StackChannel>(weak_from_this(), open.label, open.ordered(), lifetime, retransmits);
    {
      std::lock_guard lock(channels_mutex);
      channels[stream] = channel;
    }
    (void)sctp_send(stream, kPpidDcep, write_dcep(DcepAck{}), true);
    std::function<void(std::shared_ptr<ReportedDataChannel>)> handler;
    {
      std::lock_guard lock(handlers_mutex);
      handler = handlers.on_data_channel;
    }
    channel->opened(stream);
    if (handler) handler(channel);
    return;
  }
  auto it = channels.find(stream);
  if (it == channels.end()) return;
  // SCTP cannot carry an empty message, so these PPIDs mark one whose filler byte must not reach
  // the channel.
  if (ppid == kPpidBinaryEmpty || ppid == kPpidStringEmpty) message.clear();
  it->second->deliver(std::move(message));
}

void StackPeerConnection::Core::on_stream_reset(std::uint16_t stream) {
  auto it = channels.find(stream);
  if (it == channels.end()) return;
  // This reference keeps the channel alive past the erase, so closed_locally can run with
  // channels_mutex let go.
  auto channel = it->second;
  {
    std::lock_guard lock(channels_mutex);
    channels.erase(it);
  }
  channel->closed_locally(*this);
}

}  // namespace service::webrtc
