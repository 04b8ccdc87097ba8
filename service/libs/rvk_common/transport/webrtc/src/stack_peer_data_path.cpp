// The data path of a stack peer connection. In: datagrams from ICE's thread through DTLS and SCTP to their
// channels, on the strand until SCTP is up and on ICE's thread after, with the messages held until that thread
// waits again. Out: a channel's message into the association, from the writer's thread.

#include <mutex>

#include "service/webrtc/dcep.hpp"
#include "stack_channel.hpp"
#include "stack_peer_core.hpp"
#include "velmora/log/log.hpp"

namespace service::webrtc {

using transport::IoError;
using transport::IoErrorKind;
using transport::io_error;
using velmora::Result;

namespace {

constexpr std::string_view kLogTarget = "rvk_common::webrtc";
// What received messages may wait for the end of the ICE thread's turn: a long run of datagrams (libnice reads them
// in one go) gives its messages on in batches, so that a bulk transfer's reader, and the acknowledgements it sends,
// do not wait for the run to end.
constexpr std::size_t kHeldMessages = 64;
constexpr std::size_t kHeldBytes = 16'384;

}  // namespace

void StackPeerConnection::Core::hold_messages() {
  {
    std::lock_guard lock(outbox.mutex);
    if (outbox.holding) return;
  }
  const bool later = run_when_ice_thread_waits([weak = weak_from_this()] {
    if (auto core = weak.lock()) core->release_messages();
  });
  if (!later) return;
  std::lock_guard lock(outbox.mutex);
  outbox.holding = true;
}

void StackPeerConnection::Core::on_datagram(std::span<const std::uint8_t> datagram) {
  bool here = false;
  {
    std::lock_guard lock(inbound.mutex);
    if (inbound.draining || !receive_on_ice_thread.load(std::memory_order_acquire)) {
      inbound.queued.emplace_back(datagram.begin(), datagram.end());
      if (inbound.draining) return;  // the drainer takes it after the ones before it
    } else {
      here = true;
    }
    inbound.draining = true;
  }
  if (here) {
    hold_messages();
    feed_dtls(datagram, false);
    drain_inbound(*this, false);
  } else {
    post([](Core& core) { drain_inbound(core, true); });
  }
}

void StackPeerConnection::Core::drain_inbound(Core& core, bool on_strand) {
  for (;;) {
    std::vector<velmora::Bytes> batch;
    {
      std::lock_guard lock(core.inbound.mutex);
      if (core.inbound.queued.empty()) {
        core.inbound.draining = false;
        return;
      }
      batch = std::exchange(core.inbound.queued, {});
    }
    for (auto& datagram : batch) {
      if (on_strand) {
        core.on_ice_datagram(std::move(datagram));
      } else {
        core.feed_dtls(datagram, false);
      }
    }
  }
}

void StackPeerConnection::Core::on_ice_datagram(velmora::Bytes datagram) {
  if (closed) return;
  if (!dtls) {
    early_datagrams.push_back(std::move(datagram));
    return;
  }
  feed_dtls(datagram, true);
}

void StackPeerConnection::Core::feed_dtls(std::span<const std::uint8_t> datagram, bool on_strand) {
  // Only one thread feeds DTLS at a time (the strand before SCTP is up, the drainer of `inbound` after), so the
  // kept packet list is this call's alone.
  std::vector<velmora::Bytes>& packets = received_packets;
  packets.clear();
  bool was_handshaking = false;
  DtlsTransport::State now = DtlsTransport::State::Handshaking;
  Result<void, IoError> received;
  {
    std::unique_lock lock(dtls_mutex);
    if (!dtls || dtls_stopped) return;
    was_handshaking = dtls->state() == DtlsTransport::State::Handshaking;
    received = dtls->receive(datagram, packets);
    now = dtls->state();
    flush_wire(lock);
  }
  if (!received) {
    VELMORA_LOG_DEBUG(kLogTarget, "WebRTC DTLS failed: {}", received.error().message);
    report_from(on_strand, PeerState::Failed);
    return;
  }
  // Only what DTLS let through counts as hearing the peer: stray datagrams on the port keep no peer alive.
  if (!packets.empty()) heard_now();
  if (on_strand && was_handshaking && now == DtlsTransport::State::Connected) on_dtls_connected();
  if (now == DtlsTransport::State::Closed) report_from(on_strand, PeerState::Closed);
  for (auto& packet : packets) {
    std::lock_guard lock(sctp_mutex);
    if (sctp) sctp->receive_packet(packet);
  }
  packets.clear();
}

void StackPeerConnection::Core::route_message(std::uint16_t stream, std::uint32_t ppid, velmora::Bytes message) {
  std::shared_ptr<StackChannel> channel;
  {
    std::lock_guard lock(channels_mutex);
    if (events_on_strand == 0 && ppid != kPpidDcep) {
      if (auto it = channels.find(stream); it != channels.end()) channel = it->second;
    }
    if (!channel) ++events_on_strand;
  }
  if (channel) {
    if (ppid == kPpidBinaryEmpty || ppid == kPpidStringEmpty) message.clear();
    bool full = false;
    {
      std::lock_guard lock(outbox.mutex);
      if (outbox.holding) {
        outbox.held_bytes += message.size();
        outbox.held.emplace_back(std::move(channel), std::move(message));
        if (outbox.held.size() < kHeldMessages && outbox.held_bytes < kHeldBytes) return;
        full = true;
      }
    }
    if (full) {
      release_messages(true);
      return;
    }
    channel->deliver(std::move(message));
    return;
  }
  release_messages();
  post([stream, ppid, m = std::move(message)](Core& core) mutable {
    core.on_sctp_message(stream, ppid, std::move(m));
    std::lock_guard lock(core.channels_mutex);
    --core.events_on_strand;
  });
}

void StackPeerConnection::Core::release_messages(bool keep_holding) {
  // One thread at a time: a second one returns only once the messages held before its call are handed on.
  std::lock_guard releasing(outbox.release_mutex);
  for (;;) {
    std::vector<std::pair<std::shared_ptr<StackChannel>, velmora::Bytes>> batch;
    {
      std::lock_guard lock(outbox.mutex);
      if (outbox.held.empty()) {
        if (!keep_holding) outbox.holding = false;
        return;
      }
      batch = std::exchange(outbox.held, {});
      outbox.held_bytes = 0;
    }
    for (auto& [channel, message] : batch) channel->deliver(std::move(message));
  }
}

void StackPeerConnection::Core::route_reset(std::uint16_t stream) {
  release_messages();
  {
    std::lock_guard lock(channels_mutex);
    ++events_on_strand;
  }
  post([stream](Core& core) {
    core.on_stream_reset(stream);
    std::lock_guard lock(core.channels_mutex);
    --core.events_on_strand;
  });
}

Result<void, IoError> StackPeerConnection::Core::sctp_send(std::uint16_t stream, std::uint32_t ppid,
                                                          std::span<const std::uint8_t> message, bool ordered) {
  std::lock_guard lock(sctp_mutex);
  if (!sctp) return velmora::err(io_error(IoErrorKind::BrokenPipe, "SCTP association is not up"));
  return sctp->send(stream, ppid, message, ordered);
}

}  // namespace service::webrtc
