// The receive path: every packet, whether a connection's loop hands it in by a plain call or the receive task
// takes it from the packet channel, is forwarded towards another peer, or decrypted, decompressed and offered to
// the inbound filters, by one path of plain calls; only a step that has to wait leaves a continuation to await.
// A bad packet is dropped (counted, logged rate-limited); nothing but the closed channel ends the receive task.

#include <zstd.h>
#include <zstd_errors.h>

#include <atomic>
#include <chrono>
#include <limits>

#include "context_error.hpp"
#include "tarnwick/common/conn_workers.hpp"
#include "peer_manager_internal.hpp"
#include "tarnwick/rpc/bidirect.hpp"
#include "velmora/base/byte_order.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::peers {

using tunnel::PacketType;

using boost::asio::awaitable;
using Level = velmora::log::Level;
using velmora::log::Field;

namespace {

bool is_relay_data_type(std::uint8_t type) { return tunnel::is_traffic_data_type(type); }

std::string text_of_bool(bool b) { return b ? "true" : "false"; }

}  // namespace

void PeerManager::Shared::drop(ReceiveDrop reason, Level level, std::string_view message, std::vector<Field> fields) {
  drops->add(reason);
  drop_log.event(static_cast<std::size_t>(reason), level, kPeerManagerTarget, message, [&] {
    fields.push_back({"reason", std::string(drop_reason_name(reason))});
    return fields;
  });
}

std::optional<std::uint8_t> foreign_inner_packet_type(const tunnel::ZCPacket& packet) {
  auto header = packet.peer_manager_header();
  if (!header || header->packet_type != static_cast<std::uint8_t>(tunnel::PacketType::ForeignNetworkPacket)) {
    return std::nullopt;
  }
  auto payload = packet.payload();
  if (payload.size() < 10) return std::nullopt;
  const std::size_t inner = velmora::load_le16(payload.data());
  if (inner > payload.size() || payload.size() - inner < tunnel::kPeerManagerHeaderSize) return std::nullopt;
  return tunnel::header_packet_type(payload.data() + inner);
}

[[gnu::hot]] bool is_relay_data(const tunnel::ZCPacket& packet) {
  auto header = packet.peer_manager_header();
  if (!header) return false;
  if (header->packet_type == static_cast<std::uint8_t>(tunnel::PacketType::ForeignNetworkPacket)) {
    // Sealed end to end for a public node further on: its inner packet cannot be read here, which makes it relay
    // data like any packet whose inner header is not found, but nothing about it is malformed.
    if (tunnel::header_has_flag(*header, tunnel::FLAG_ENCRYPTED)) return true;
    auto inner = foreign_inner_packet_type(packet);
    if (!inner) {
      velmora::log::event(Level::Warn, kPeerManagerTarget,
                          "foreign network packet has unparseable inner peer manager header",
                          {{"hdr", tunnel::debug_string(*header)}});
      return true;
    }
    return is_relay_data_type(*inner) ||
           *inner == static_cast<std::uint8_t>(tunnel::PacketType::ForeignNetworkPacket);
  }
  return is_relay_data_type(header->packet_type);
}

velmora::Result<void, std::string> decompress_received(tunnel::ZCPacket& packet) {
  auto header = packet.peer_manager_header();
  if (!header || !tunnel::header_has_flag(*header, tunnel::FLAG_COMPRESSED)) return {};
  auto payload = packet.payload();
  if (payload.empty()) return velmora::err(std::string("Packet too short: 0"));
  const tunnel::CompressorTail tail{payload.back()};
  if (tail.algo != 1) return velmora::err("Unknown algo: " + tunnel::debug_string(tail));
  // The output may never exceed the header's length (nor 64 KiB): a larger frame fails inside zstd before any
  // memory beyond that is used.
  const std::size_t wanted = header->len;
  if (wanted > kMaxDecompressedPayload) {
    return velmora::err("Decompressed length mismatch: decompressed len over " +
                        std::to_string(kMaxDecompressedPayload) + " != pm header len " + std::to_string(wanted));
  }
  std::vector<std::uint8_t> out(wanted);
  const std::size_t got = ZSTD_decompress(out.data(), out.size(), payload.data(), payload.size() - 1);
  if (ZSTD_isError(got)) {
    // More output than the header's length is the length mismatch; it is only never written out.
    if (ZSTD_getErrorCode(got) == ZSTD_error_dstSize_tooSmall) {
      return velmora::err("Decompressed length mismatch: decompressed len over " + std::to_string(wanted) +
                          " != pm header len " + std::to_string(wanted));
    }
    return velmora::err(std::string(ZSTD_getErrorName(got)));
  }
  if (got != wanted) {
    return velmora::err("Decompressed length mismatch: decompressed len " + std::to_string(got) +
                        " != pm header len " + std::to_string(wanted));
  }
  tunnel::clear_header_flag(packet.mut_peer_manager_header(), tunnel::FLAG_COMPRESSED);
  packet.inner().truncate(tunnel::payload_offset(packet.kind()));
  packet.inner().append(std::span<const std::uint8_t>(out.data(), got));
  return {};
}

RecvCounters make_recv_counters(stats::StatsManager& stats, const std::string& network_name) {
  const auto labels = stats::LabelSet().with_label_type(stats::LabelType::network_name(network_name));
  using stats::MetricName;
  return RecvCounters{
      stats.get_counter(MetricName::TrafficBytesSelfRx, labels),
      stats.get_counter(MetricName::TrafficPacketsSelfRx, labels),
      stats.get_counter(MetricName::TrafficBytesForwarded, labels),
      stats.get_counter(MetricName::TrafficPacketsForwarded, labels),
      stats.get_counter(MetricName::TrafficControlBytesForwarded, labels),
      stats.get_counter(MetricName::TrafficControlPacketsForwarded, labels),
      stats.get_counter(MetricName::CompressionBytesRxBefore, labels),
      stats.get_counter(MetricName::CompressionBytesRxAfter, labels),
  };
}

namespace {

using Rest = ReceiveTurn::Rest;
using Shared = PeerManager::Shared;
// A continuation owns the record while it waits: a connection's task may hand its packet in after the manager
// let go of it. The plain calls borrow the caller's.
using Owner = std::shared_ptr<Shared>;
using ReadGuard = velmora::async::RwLock::ReadGuard;

// Where a packet enters the plain path: from the start, or past the foreign-network step.
enum class From { Start, AfterForeign };

// The receive path is one path of plain calls: `receive` (foreign-network step, forwarding, the relay handshake,
// decryption, counts, the traffic record), `deliver` (decompression, the ACL) and `walk` (the filters, newest
// first). A step that has to wait hands back a continuation below as the rest; each one awaits that one thing and
// goes on by the same plain calls from there.
Rest receive(Shared& shared, tunnel::ZCPacket packet, From from);
Rest deliver(Shared& shared, tunnel::ZCPacket packet, std::uint32_t from_peer_id, std::uint64_t received_length);
Rest walk(Shared& shared, ReadGuard guard, std::size_t done, tunnel::ZCPacket packet);

// The hosted side may consume a foreign-network packet; what it hands back goes on.
awaitable<void> after_foreign_step(Owner shared, tunnel::ZCPacket packet) {
  auto back = co_await shared->foreign_network_manager->handle_foreign_network_packet(std::move(packet));
  if (!back) co_return;
  Rest rest = receive(*shared, std::move(*back), From::AfterForeign);
  if (rest) co_await std::move(*rest);
}

// A worker's packet whose next step is bound to the receive task's thread: the path again there (the rest runs on
// that thread's executor), from past the foreign-network step.
awaitable<void> receive_at_home(Owner shared, tunnel::ZCPacket packet) {
  Rest rest = receive(*shared, std::move(packet), From::AfterForeign);
  if (rest) co_await std::move(*rest);
}

// The traffic recorder must ask about the sender first (see TrafficMetrics::record_rx_now).
awaitable<void> after_record(Owner shared, tunnel::ZCPacket packet, tunnel::PeerManagerHeader header,
                             std::uint64_t received_length) {
  co_await shared->traffic_recorder->record_rx(header.from_peer_id, header.packet_type, received_length);
  Rest rest = deliver(*shared, std::move(packet), header.from_peer_id, received_length);
  if (rest) co_await std::move(*rest);
}

// The filters' read lock, contended (the pipeline is being changed).
awaitable<void> walk_after_lock(Owner shared, tunnel::ZCPacket packet) {
  ReadGuard guard = co_await shared->pipeline_lock.read();
  Rest rest = walk(*shared, std::move(guard), 0, std::move(packet));
  if (rest) co_await std::move(*rest);
}

// The walk from the `done`-th filter on, where this rest runs (the receive task's thread for a worker's packet).
awaitable<void> walk_at_home(Owner shared, ReadGuard guard, std::size_t done, tunnel::ZCPacket packet) {
  Rest rest = walk(*shared, std::move(guard), done, std::move(packet));
  if (rest) co_await std::move(*rest);
}

// A filter's waiting part; the packet it hands on meets the filters after it.
awaitable<void> walk_after_filter(Owner shared, ReadGuard guard, std::size_t done,
                                  awaitable<std::optional<tunnel::ZCPacket>> pending) {
  std::optional<tunnel::ZCPacket> left = co_await std::move(pending);
  if (!left) co_return;
  Rest rest = walk(*shared, std::move(guard), done, std::move(*left));
  if (rest) co_await std::move(*rest);
}

awaitable<void> take_relay_handshake(Owner shared, tunnel::ZCPacket packet) {
  (void)co_await shared->relay_peer_map->handle_handshake_as_responder(std::move(packet));
}

// The record's owner for a continuation (taken only when a step has to wait).
Owner own_record(Shared& shared) { return shared.shared_from_this(); }

// Whether the filters the walk has still to visit after the first `done` may all run on any thread.
bool rest_of_walk_runs_anywhere(const std::vector<PeerPacketFilterPtr>& pipeline, std::size_t done) {
  for (; done < pipeline.size(); ++done) {
    if (!pipeline[pipeline.size() - 1 - done]->runs_on_any_thread()) return false;
  }
  return true;
}

[[gnu::hot]] Rest walk(Shared& shared, ReadGuard guard, std::size_t done, tunnel::ZCPacket packet) {
  std::optional<tunnel::ZCPacket> left(std::move(packet));
  const auto& pipeline = shared.pipeline;
  const bool on_worker = WorkerHandling::active();
  for (; done < pipeline.size() && left; ++done) {
    PeerPacketFilter& filter = *pipeline[pipeline.size() - 1 - done];
    // A filter may change the packet it hands on: the next one is asked about the header as it is now.
    if (auto now = left->peer_manager_header(); now && !filter.may_take(*now, left->payload())) continue;
    // On a worker, a filter bound to the receive task's thread takes the packet there, with the walk after it.
    if (on_worker && !filter.runs_on_any_thread()) {
      return walk_at_home(own_record(shared), std::move(guard), done, std::move(*left));
    }
    FilterStep step = filter.try_process_now(std::move(*left));
    if (step.rest) {
      if (on_worker && rest_of_walk_runs_anywhere(pipeline, done + 1)) WorkerHandling::rest_may_stay();
      return walk_after_filter(own_record(shared), std::move(guard), done + 1, std::move(*step.rest));
    }
    left = std::move(step.left);
  }
  guard.unlock();
  if (left) {
    shared.drop(ReceiveDrop::Unhandled, Level::Error, "unhandled packet", {{"zc_packet", tunnel::debug_string(*left)}});
  }
  return std::nullopt;
}

// A decrypted packet for this node, counted and recorded: decompression, then the filters.
[[gnu::hot]]
Rest deliver(Shared& shared, tunnel::ZCPacket packet, std::uint32_t from_peer_id, std::uint64_t received_length) {
  RecvCounters& counters = shared.recv_counters;
  // One clock reading stamps all of this packet's counts.
  const auto at = counters.compress_rx_bytes_before.stamp();
  counters.compress_rx_bytes_before.add(received_length, at);
  if (auto decompressed = decompress_received(packet); !decompressed) {
    shared.drop(ReceiveDrop::DecompressFailed, Level::Error, "decompress failed",
                {{"e", decompressed.error()}, {"from_peer_id", std::to_string(from_peer_id)}});
    return std::nullopt;
  }
  counters.compress_rx_bytes_after.add(packet.size(), at);
  if (!shared.acl_filter->filter_packet(packet, AclFilter::Way::Receive)) {
    shared.drop(ReceiveDrop::AclDenied, Level::Debug, "drop packet denied by the ACL",
                {{"from_peer_id", std::to_string(from_peer_id)}});
    return std::nullopt;
  }
  if (velmora::log::level_enabled(Level::Trace)) {
    velmora::log::event(Level::Trace, kPeerManagerTarget, "try_process_packet_from_peer",
                        {{"zc_packet", tunnel::debug_string(packet)}});
  }
  // Uncontended (the pipeline changes only when filters are added or cleared) the lock is taken without a
  // coroutine of its own.
  std::optional<ReadGuard> guard = shared.pipeline_lock.try_read();
  if (!guard) return walk_after_lock(own_record(shared), std::move(packet));
  return walk(shared, std::move(*guard), 0, std::move(packet));
}

// A packet for another node.
awaitable<void> forward_received(Owner owner, tunnel::ZCPacket packet, tunnel::PeerManagerHeader header,
                                 bool relay_data, std::uint64_t received_length) {
  Shared& shared = *owner;
  RecvCounters& counters = shared.recv_counters;
  const auto flags = shared.global_ctx->flags_snapshot();
  if (relay_data && flags->disable_relay_data()) {
    shared.drop(ReceiveDrop::RelayDataOff, Level::Debug, "drop forwarded relay data while relay data is disabled",
                {{"from_peer_id", std::to_string(header.from_peer_id)},
                 {"to_peer_id", std::to_string(header.to_peer_id)},
                 {"packet_type", std::to_string(header.packet_type)}});
    co_return;
  }
  if (header.forward_counter > 7) {
    shared.drop(ReceiveDrop::ForwardCounter, Level::Warn, "forward counter exceed, drop packet",
                {{"hdr", tunnel::debug_string(header)}});
    co_return;
  }
  const std::uint8_t t = header.packet_type;
  if (shared.credential_node &&
      tunnel::is_one_of(t, {PacketType::HandShake, PacketType::NoiseHandshakeMsg1, PacketType::NoiseHandshakeMsg2,
                            PacketType::NoiseHandshakeMsg3})) {
    shared.drop(ReceiveDrop::CredentialHandshake, Level::Debug, "credential node dropping forwarded handshake packet");
    co_return;
  }
  {
    std::uint8_t* h = packet.mut_peer_manager_header();
    if (header.forward_counter >= 3 && tunnel::header_has_flag(header, tunnel::FLAG_LATENCY_FIRST)) {
      if (velmora::log::level_enabled(Level::Trace)) {
        velmora::log::event(Level::Trace, kPeerManagerTarget, "set_latency_first false because too many hop",
                            {{"hdr", tunnel::debug_string(header)}});
      }
      tunnel::clear_header_flag(h, tunnel::FLAG_LATENCY_FIRST);
    }
    tunnel::set_forward_counter(h, static_cast<std::uint8_t>(header.forward_counter + 1));
  }
  const bool originated = header.from_peer_id == shared.my_peer_id;
  if (originated) {
    const auto at = shared.self_counters.compress_tx_bytes_before.stamp();
    shared.self_counters.compress_tx_bytes_before.add(received_length, at);
    if (tunnel::is_one_of(t, {PacketType::Data, PacketType::KcpSrc, PacketType::KcpDst})) {
      (void)PeerManager::try_compress_and_encrypt(shared.data_compress_algo, shared.secure_mode, *shared.encryptor,
                                                  packet);
    }
    shared.self_counters.compress_tx_bytes_after.add(packet.size(), at);
    shared.self_counters.self_tx_bytes.add(packet.size(), at);
    shared.self_counters.self_tx_packets.inc(at);
  } else if (is_relay_data_type(t)) {
    counters.forwarded_bytes.add(received_length);
    counters.forwarded_packets.inc();
  } else {
    counters.control_forwarded_bytes.add(received_length);
    counters.control_forwarded_packets.inc();
  }
  if (velmora::log::level_enabled(Level::Trace)) {
    velmora::log::event(Level::Trace, kPeerManagerTarget, "need forward",
                        {{"to_peer_id", std::to_string(header.to_peer_id)}, {"my_peer_id", std::to_string(shared.my_peer_id)}});
  }
  auto sent = co_await send_msg_internal(shared, std::move(packet), header.to_peer_id,
                                         originated ? shared.traffic_recorder.get() : nullptr);
  if (!sent) {
    // No connection left to the next hop: the peer has just gone (its route goes with it), which is no failure here.
    const bool peer_gone = sent.error().get<common::CommonError::PeerNoConnectionError>() != nullptr;
    shared.drop(ReceiveDrop::ForwardFailed, peer_gone ? Level::Debug : Level::Error, "forward packet error",
                {{"ret", sent.error().debug()},
                 {"to_peer_id", std::to_string(header.to_peer_id)},
                 {"from_peer_id", std::to_string(header.from_peer_id)}});
  }
}

[[gnu::hot]] Rest receive(Shared& shared, tunnel::ZCPacket packet, From from) {
  if (from == From::Start) {
    if (auto h = packet.peer_manager_header();
        h && h->packet_type == static_cast<std::uint8_t>(PacketType::ForeignNetworkPacket)) {
      return after_foreign_step(own_record(shared), std::move(packet));
    }
  }
  const bool relay_data = is_relay_data(packet);
  auto header_opt = packet.peer_manager_header();
  if (!header_opt) {
    shared.drop(ReceiveDrop::TooShort, Level::Warn, "invalid packet, skip", {{"ret", tunnel::debug_string(packet)}});
    return std::nullopt;
  }
  const tunnel::PeerManagerHeader header = *header_opt;
  if (velmora::log::level_enabled(Level::Trace)) {
    velmora::log::event(Level::Trace, kPeerManagerTarget, "peer recv a packet...", {{"hdr", tunnel::debug_string(header)}});
  }
  const std::uint64_t received_length = packet.size();
  if (header.to_peer_id != shared.my_peer_id) {
    return forward_received(own_record(shared), std::move(packet), header, relay_data, received_length);
  }
  if (tunnel::is_one_of(header.packet_type, {PacketType::RelayHandshake, PacketType::RelayHandshakeAck})) {
    return take_relay_handshake(own_record(shared), std::move(packet));
  }
  if (shared.secure_mode) {
    if (tunnel::header_has_flag(header, tunnel::FLAG_ENCRYPTED)) {
      // The relay map may start a handshake on its own executor: that is done from the receive task's thread.
      if (WorkerHandling::active()) return receive_at_home(own_record(shared), std::move(packet));
      auto opened = shared.relay_peer_map->decrypt_relay_packet(packet);
      if (!opened) {
        shared.drop(ReceiveDrop::SecureDecryptFailed, Level::Error, "secure decrypt failed",
                    {{"e", opened.error().message()}, {"from_peer_id", std::to_string(header.from_peer_id)}});
        return std::nullopt;
      }
      if (!*opened) {
        shared.drop(ReceiveDrop::SecureSessionMissing, Level::Error, "secure session not found",
                    {{"from_peer_id", std::to_string(header.from_peer_id)}});
        return std::nullopt;
      }
    }
  } else if (auto decrypted = shared.encryptor->decrypt(packet); !decrypted) {
    shared.drop(ReceiveDrop::DecryptFailed, Level::Error, "decrypt failed",
                {{"e", tunnel::debug_string(decrypted.error())}, {"from_peer_id", std::to_string(header.from_peer_id)}});
    return std::nullopt;
  }
  RecvCounters& counters = shared.recv_counters;
  const auto at = counters.self_rx_bytes.stamp();
  counters.self_rx_bytes.add(received_length, at);
  counters.self_rx_packets.inc(at);
  if (!shared.traffic_recorder->record_rx_now(header.from_peer_id, header.packet_type, received_length)) {
    return after_record(own_record(shared), std::move(packet), header, received_length);
  }
  return deliver(shared, std::move(packet), header.from_peer_id, received_length);
}

}  // namespace

awaitable<void> handle_received_packet(PeerManager::Shared& shared, tunnel::ZCPacket packet) {
  Rest rest = receive(shared, std::move(packet), From::Start);
  if (rest) co_await std::move(*rest);
}

awaitable<void> start_peer_recv(std::shared_ptr<PeerManager::Shared> shared,
                                velmora::async::Receiver<tunnel::ZCPacket> receiver,
                                std::shared_ptr<ReceiveTurn> turn) {
  if (velmora::log::level_enabled(Level::Trace)) velmora::log::event(Level::Trace, kPeerManagerTarget, "start_peer_recv");
  if (turn) {
    // Weak: the handler also lives in the turn (and in workers' copies of its offer), which the peer map holds.
    const std::weak_ptr<PeerManager::Shared> weak = shared;
    // One packet, in the receive task or in a connection's loop: no coroutine unless a step waits. A named
    // handler: g++ 12 destroys a temporary of a co_await expression twice when the frame goes while suspended there.
    ReceiveTurn::Handler handler = [weak](tunnel::ZCPacket packet) -> Rest {
      auto held = weak.lock();
      if (!held) return std::nullopt;
      return receive(*held, std::move(packet), From::Start);
    };
    co_await turn->serve(std::move(receiver), std::move(handler));
    co_return;
  }
  for (;;) {
    auto packet = co_await receiver.recv();
    if (!packet) co_return;
    co_await handle_received_packet(*shared, std::move(packet).value());
  }
}

// ---- built-in filters

namespace {

class NicDeliveryFilter final : public PeerPacketFilter {
 public:
  NicDeliveryFilter(velmora::async::Sender<tunnel::ZCPacket> nic,
                    std::vector<velmora::async::Sender<tunnel::ZCPacket>> worker_nics,
                    std::weak_ptr<PeerManager::Shared> shared, std::shared_ptr<const ReceiveTurn> turn,
                    velmora::async::Clock* clock)
      : nic_(std::move(nic)), worker_nics_(std::move(worker_nics)), shared_(std::move(shared)),
        turn_(std::move(turn)), clock_(clock) {}
  bool may_take(const tunnel::PeerManagerHeader& header, std::span<const std::uint8_t>) const override {
    return for_nic(header);
  }
  // The channel takes senders on any thread; its wait for room too.
  bool runs_on_any_thread() const override { return true; }

  awaitable<std::optional<tunnel::ZCPacket>> try_process_packet_from_peer(tunnel::ZCPacket packet) override {
    FilterStep step = try_process_now(std::move(packet));
    if (step.rest) co_return co_await std::move(*step.rest);
    co_return std::move(step.left);
  }

  FilterStep try_process_now(tunnel::ZCPacket packet) override {
    auto header = packet.peer_manager_header();
    if (!header || !for_nic(*header)) return FilterStep{std::move(packet), std::nullopt};
    const bool encrypted = tunnel::header_has_flag(*header, tunnel::FLAG_ENCRYPTED);
    const bool compressed = tunnel::header_has_flag(*header, tunnel::FLAG_COMPRESSED);
    if (encrypted || compressed) {
      if (auto shared = shared_.lock()) shared->drop(ReceiveDrop::NotDecoded, Level::Warn, "dropping packet before nic because it is not fully decoded",
                    {{"from_peer_id", std::to_string(header->from_peer_id)},
                     {"to_peer_id", std::to_string(header->to_peer_id)},
                     {"encrypted", text_of_bool(encrypted)},
                     {"compressed", text_of_bool(compressed)}});
      return {};
    }
    if (velmora::log::level_enabled(Level::Trace)) {
      velmora::log::event(Level::Trace, kPeerManagerTarget, "send packet to nic channel",
                          {{"packet", tunnel::debug_string(packet)}});
    }
    // A worker with a channel of its own: into that one (a connection stays on its worker, so its packets keep
    // their order), never in place.
    if (velmora::async::Sender<tunnel::ZCPacket>* own = worker_nic(); own && WorkerHandling::active()) {
      auto queued = own->try_send(std::move(packet));
      if (!queued && queued.error().code == velmora::async::SendErrc::full) {
        return FilterStep{std::nullopt, wait_for_room(*own, std::move(queued.error().item), false)};
      }
      return {};
    }
    // With room in the channel (the common case) the packet goes in by a plain call; only a full channel waits,
    // in the same order.
    const bool in_place = in_place_now();
    auto queued = in_place ? nic_.try_send_in_place(std::move(packet)) : nic_.try_send(std::move(packet));
    if (!queued && queued.error().code == velmora::async::SendErrc::full) {
      return FilterStep{std::nullopt, wait_for_room(nic_, std::move(queued.error().item), in_place)};
    }
    return {};
  }

 private:
  // The sender is one of this filter's members, which the pipeline keeps while the walk holds its lock.
  static awaitable<std::optional<tunnel::ZCPacket>> wait_for_room(velmora::async::Sender<tunnel::ZCPacket>& nic,
                                                                 tunnel::ZCPacket packet, bool in_place) {
    if (in_place) {
      (void)co_await nic.send_in_place(std::move(packet));
    } else {
      (void)co_await nic.send(std::move(packet));
    }
    co_return std::nullopt;
  }

  velmora::async::Sender<tunnel::ZCPacket>* worker_nic() {
    const std::size_t index = common::ConnWorkers::current_index();
    return index < worker_nics_.size() ? &worker_nics_[index] : nullptr;
  }

  static bool for_nic(const tunnel::PeerManagerHeader& header) {
    return header.packet_type == static_cast<std::uint8_t>(tunnel::PacketType::Data) &&
           !tunnel::header_has_flag(header, tunnel::FLAG_NOT_TO_NIC);
  }

  // A lone packet after a quiet spell (the last its connection has now, the previous one long gone) goes to the
  // interface's writer right here: to the plain step the writer offers while it waits on the empty channel, or else
  // by resuming the writer in place, sparing the task switch either way. Any other stays queued for the writer's next turn:
  // under a stream, the datagrams that arrive meanwhile join it and the writer takes them all at once, which is
  // what lets it write a run of one flow as one offloaded write.
  //
  // The clock is read only for a connection's last packet, the one that may go in place. A packet with more
  // behind it, or one from the queue, stays queued whatever the time, and marks the interface as just served: the
  // packet right after it is not after a quiet spell. (A lone packet that follows such a packet after a spell
  // is queued once, the cost of not reading the clock for every packet of a stream.) The turn runs one packet at
  // a time, so the stamp needs no read-modify-write.
  bool in_place_now() {
    if (!turn_ || !clock_) return false;
    // A worker's packet: the turn's word is about another caller's packet.
    if (WorkerHandling::active() || !turn_->handling_last_for_now()) {
      last_delivery_.store(kJustServed, std::memory_order_relaxed);
      return false;
    }
    const auto now = clock_->now().time_since_epoch().count();
    const auto previous = last_delivery_.load(std::memory_order_relaxed);
    last_delivery_.store(now, std::memory_order_relaxed);
    return previous != kJustServed &&
           now - previous >= std::chrono::duration_cast<velmora::async::Duration>(kQuietSpell).count();
  }

  static constexpr std::chrono::milliseconds kQuietSpell{1};

  velmora::async::Sender<tunnel::ZCPacket> nic_;
  // By ConnWorkers index: each worker's packets, so that the interface side can drain them on that worker.
  std::vector<velmora::async::Sender<tunnel::ZCPacket>> worker_nics_;
  std::weak_ptr<PeerManager::Shared> shared_;  // the pipeline lives in it: no cycle
  std::shared_ptr<const ReceiveTurn> turn_;  // holds the handler, which holds the shared record weakly: no cycle
  velmora::async::Clock* clock_;             // the global context's, which the shared record holds
  using Ticks = velmora::async::Duration::rep;
  // No clock reading: the last delivery was a packet that did not read the clock.
  static constexpr Ticks kJustServed = std::numeric_limits<Ticks>::max();
  std::atomic<Ticks> last_delivery_{std::numeric_limits<Ticks>::min() / 2};  // long before any clock reading
};

class RpcFilter final : public PeerPacketFilter {
 public:
  RpcFilter(velmora::async::Sender<tunnel::ZCPacket> rpc, std::weak_ptr<rpc::PacketIntake> to_server,
            std::weak_ptr<rpc::PacketIntake> to_client, std::weak_ptr<PeerManager::Shared> shared)
      : rpc_(std::move(rpc)), to_server_(std::move(to_server)), to_client_(std::move(to_client)),
        shared_(std::move(shared)) {}
  bool may_take(const tunnel::PeerManagerHeader& header, std::span<const std::uint8_t>) const override {
    return is_rpc_type(header.packet_type);
  }

  awaitable<std::optional<tunnel::ZCPacket>> try_process_packet_from_peer(tunnel::ZCPacket packet) override {
    co_return std::move(try_process_now(std::move(packet)).left);
  }

  // Never waits: all of it is the plain step.
  FilterStep try_process_now(tunnel::ZCPacket packet) override {
    auto header = packet.peer_manager_header();
    if (!is_rpc_type(header ? header->packet_type : 0)) return FilterStep{std::move(packet), std::nullopt};
    // Straight to the receive step, which never waits: no queue and no task switch between this task and the
    // RPC manager's. Nothing is held, so a flood cannot grow memory; the steps keep their own per-peer bounds.
    auto server = to_server_.lock();
    auto client = to_client_.lock();
    if (server && client && server->open() && client->open()) {
      (void)rpc::deliver_rpc_packet(std::move(packet), *server, *client);
      return {};
    }
    if (auto sent = rpc_.try_send(std::move(packet)); !sent) {
      if (auto shared = shared_.lock()) shared->drop(ReceiveDrop::RpcChannelFull, Level::Warn, "rpc packet dropped",
                    {{"from_peer_id", std::to_string(header->from_peer_id)}, {"e", std::string(sent.error().message())}});
    }
    return {};
  }

 private:
  static bool is_rpc_type(std::uint8_t t) {
    return tunnel::is_one_of(t, {PacketType::TaRpc, PacketType::RpcReq, PacketType::RpcResp});
  }

  velmora::async::Sender<tunnel::ZCPacket> rpc_;
  // Weak: the steps reach the services, which may hold the manager whose pipeline holds this filter.
  std::weak_ptr<rpc::PacketIntake> to_server_;
  std::weak_ptr<rpc::PacketIntake> to_client_;
  std::weak_ptr<PeerManager::Shared> shared_;  // the pipeline lives in it: no cycle
};

class PassThroughFilter final : public PeerPacketFilter {
 public:
  bool may_take(const tunnel::PeerManagerHeader&, std::span<const std::uint8_t>) const override { return false; }
  bool runs_on_any_thread() const override { return true; }
  awaitable<std::optional<tunnel::ZCPacket>> try_process_packet_from_peer(tunnel::ZCPacket packet) override {
    co_return std::optional<tunnel::ZCPacket>(std::move(packet));
  }
};

}  // namespace

PeerPacketFilterPtr make_nic_delivery_filter(velmora::async::Sender<tunnel::ZCPacket> nic,
                                             std::vector<velmora::async::Sender<tunnel::ZCPacket>> worker_nics,
                                             std::weak_ptr<PeerManager::Shared> shared,
                                             std::shared_ptr<const ReceiveTurn> turn) {
  auto locked = shared.lock();
  velmora::async::Clock* clock = locked ? &locked->global_ctx->clock() : nullptr;
  return std::make_shared<NicDeliveryFilter>(std::move(nic), std::move(worker_nics), std::move(shared),
                                             std::move(turn), clock);
}
PeerPacketFilterPtr make_rpc_filter(velmora::async::Sender<tunnel::ZCPacket> rpc,
                                    std::weak_ptr<rpc::PacketIntake> to_server,
                                    std::weak_ptr<rpc::PacketIntake> to_client,
                                    std::weak_ptr<PeerManager::Shared> shared) {
  return std::make_shared<RpcFilter>(std::move(rpc), std::move(to_server), std::move(to_client), std::move(shared));
}
PeerPacketFilterPtr make_pass_through_filter() { return std::make_shared<PassThroughFilter>(); }

}  // namespace tarnwick::peers
