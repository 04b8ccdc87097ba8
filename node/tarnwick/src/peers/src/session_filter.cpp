#include "tarnwick/peers/session_filter.hpp"

#include "tarnwick/tunnel/tunnel_error.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::peers {

namespace {

constexpr std::string_view kLogTarget = "tarnwick::peers::peer_conn";

class FilteredStream final : public tunnel::ZCPacketStream {
 public:
  FilteredStream(tunnel::StreamPtr inner, std::shared_ptr<SessionFilterState> state)
      : inner_(std::move(inner)), state_(std::move(state)), plain_step_(*this) {}
  ~FilteredStream() override {
    if (outer_reader_) inner_->offer_plain_reader(nullptr, {});
  }

  boost::asio::awaitable<tunnel::StreamItem> next() override {
    if (held_) co_return tunnel::StreamItem(take_held());
    if (invalidated_) co_return invalidated_item();
    for (;;) {
      tunnel::StreamItem item = co_await inner_->next();
      if (!item || !*item) co_return item;
      auto verdict = filter(item->value());
      if (verdict == Verdict::Deliver) co_return item;
      if (verdict == Verdict::Invalidated) co_return invalidated_item();
    }
  }

  // The packets the inner stream holds already pass the same filter here; a packet that invalidates the session
  // leaves the error for the next call to next(), which reports it as it would have.
  std::optional<tunnel::ZCPacket> try_next() override {
    if (held_) return take_held();
    if (invalidated_) return std::nullopt;
    while (auto packet = inner_->try_next()) {
      const auto verdict = filter(*packet);
      if (verdict == Verdict::Deliver) return packet;
      if (verdict == Verdict::Invalidated) {
        invalidated_ = true;
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  bool holds_packet() const override { return held_.has_value() || (!invalidated_ && inner_->holds_packet()); }
  // The inner stream's wait: what it then holds passes the filter in try_next.
  std::optional<velmora::async::BareWait> wait_readable() override {
    if (held_ || invalidated_) return std::nullopt;
    return inner_->wait_readable();
  }
  // Packets handed to the reader by a plain call pass the same filter on their way.
  bool offer_plain_reader(tunnel::PlainPacketReader* reader, const boost::asio::any_io_executor& executor) override {
    outer_reader_ = reader;
    return inner_->offer_plain_reader(reader ? &plain_step_ : nullptr, executor);
  }

 private:
  enum class Verdict { Deliver, Drop, Invalidated };
  using Took = tunnel::PlainPacketReader::Took;

  // The filter in front of the offered reader. A packet that passed and that the reader declines stays here (it
  // was decrypted already): the reader takes it before anything else.
  class PlainStep final : public tunnel::PlainPacketReader {
   public:
    explicit PlainStep(FilteredStream& stream) : stream_(stream) {}
    Took take(tunnel::ZCPacket& packet) override {
      switch (stream_.filter(packet)) {
        case Verdict::Drop: return Took::Done;
        case Verdict::Invalidated: stream_.invalidated_ = true; return Took::WakeReader;
        case Verdict::Deliver: break;
      }
      const Took took = stream_.outer_reader_->take(packet);
      if (took != Took::Declined) return took;
      stream_.held_.emplace(std::move(packet));
      return Took::WakeReader;
    }

   private:
    FilteredStream& stream_;
  };

  tunnel::ZCPacket take_held() {
    tunnel::ZCPacket packet = std::move(*held_);
    held_.reset();
    return packet;
  }

  static tunnel::StreamItem invalidated_item() {
    return tunnel::StreamItem(
        velmora::err(tunnel::internal_error("session invalidated due to consecutive decrypt failures")));
  }

  [[gnu::hot]] Verdict filter(tunnel::ZCPacket& packet) {
    state_->throughput->record_rx(packet.size());
    if (!state_->enabled) return Verdict::Deliver;
    auto header = packet.peer_manager_header();
    if (!header || is_session_exempt(header->packet_type) || header->from_peer_id == 0) return Verdict::Deliver;
    auto peer = state_->peer_id();
    if (!peer || *peer != header->from_peer_id) return Verdict::Deliver;
    if (header->to_peer_id != state_->my_peer_id.load(std::memory_order_acquire)) return Verdict::Deliver;
    PeerSession* session = current_session();
    if (!session) return Verdict::Deliver;
    auto done = session->decrypt_packet(direction_of(header->from_peer_id, header->to_peer_id), packet);
    if (done) return Verdict::Deliver;
    state_->drops.add(PeerConnDrop::DecryptFailed);
    if (!session->is_invalid()) return Verdict::Drop;
    velmora::log::event(velmora::log::Level::Error, kLogTarget, "session invalidated, closing connection",
                        {{"e", done.error().message()}});
    return Verdict::Invalidated;
  }

  // The slot's session as of now; a lock and a copy only after a change (this stream is the only reader).
  PeerSession* current_session() {
    const std::uint64_t changes = state_->session_changes();
    if (changes != seen_changes_) {
      session_ = state_->session();
      seen_changes_ = changes;
    }
    return session_.get();
  }

  tunnel::StreamPtr inner_;
  std::shared_ptr<SessionFilterState> state_;
  bool invalidated_ = false;  // try_next met the invalidating packet; next() reports it
  PeerSessionPtr session_;          // the slot's session when seen_changes_ was read
  std::uint64_t seen_changes_ = 0;  // the slot starts empty, with no change
  tunnel::PlainPacketReader* outer_reader_ = nullptr;
  PlainStep plain_step_;
  std::optional<tunnel::ZCPacket> held_;  // passed the filter, declined by the plain reader
};

class FilteredSink final : public tunnel::ZCPacketSink {
 public:
  FilteredSink(tunnel::SinkPtr inner, std::shared_ptr<SessionFilterState> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}

  boost::asio::awaitable<tunnel::VoidResult> wait_ready() override { return inner_->wait_ready(); }
  bool ready_now() override { return inner_->ready_now(); }
  bool takes_packets_at_once() const override { return inner_->takes_packets_at_once(); }
  boost::asio::awaitable<tunnel::VoidResult> flush() override { return inner_->flush(); }
  boost::asio::awaitable<tunnel::VoidResult> close() override { return inner_->close(); }

  [[gnu::hot]] tunnel::VoidResult push(tunnel::ZCPacket packet) override {
    if (!prepare(packet)) return {};
    return inner_->push(std::move(packet));
  }

  // The packet is sealed before the socket sees it, so a refusal underneath cannot hand it back: the caller would
  // seal it a second time. It is queued here instead, behind nothing (the caller saw ready_now), for a flush.
  tunnel::TunnelResult<WriteNow> write_now(tunnel::ZCPacket& packet) override {
    if (!prepare(packet)) return WriteNow::Written;
    auto written = inner_->write_now(packet);
    if (!written || *written != WriteNow::Refused) return written;
    auto pushed = inner_->push(std::move(packet));
    if (!pushed) return velmora::err(std::move(pushed).error());
    return WriteNow::Queued;
  }

 private:
  // Seals, counts and checks one outgoing packet; false: it was dropped (and counted) and must not be sent.
  [[gnu::hot]] bool prepare(tunnel::ZCPacket& packet) {
    if (state_->enabled) {
      auto header = packet.peer_manager_header();
      const std::uint32_t me = state_->my_peer_id.load(std::memory_order_acquire);
      auto peer = state_->peer_id();
      // A packet that carries the encrypted flag already (the relay map protected it end to end for a peer beyond
      // this connection) leaves as it is: this session adds no layer to it.
      if (header && !is_session_exempt(header->packet_type) && peer && header->from_peer_id == me &&
          (header->flags & tunnel::FLAG_ENCRYPTED) == 0) {
        if (PeerSessionPtr session = state_->session()) {
          auto done = session->encrypt_packet(direction_of(me, *peer), packet);
          if (!done) {
            state_->drops.add(PeerConnDrop::EncryptFailed);
            velmora::log::event(velmora::log::Level::Warn, kLogTarget,
                                "PeerSessionTunnelFilter: encrypt failed, dropping packet",
                                {{"my_peer_id", std::to_string(me)},
                                 {"peer_id", std::to_string(*peer)},
                                 {"e", done.error().message()}});
            return false;
          }
        }
      }
    }
    // One oversized packet must not make the peer's reader close the tunnel: it is dropped here, never sent.
    if (state_->frame_limit && packet.size() > tunnel::head_room(packet.kind()) &&
        packet.size() - tunnel::head_room(packet.kind()) > *state_->frame_limit) {
      state_->drops.add(PeerConnDrop::Oversized);
      if (auto n = velmora::log::throttle_tick(state_->oversize_log)) {
        velmora::log::event(velmora::log::Level::Warn, kLogTarget, "oversized packet dropped before sending",
                            {{"len", std::to_string(packet.size() - tunnel::head_room(packet.kind()))},
                             {"limit", std::to_string(*state_->frame_limit)},
                             {"repeated", std::to_string(*n)}});
      }
      return false;
    }
    state_->throughput->record_tx(packet.size());
    return true;
  }

  tunnel::SinkPtr inner_;
  std::shared_ptr<SessionFilterState> state_;
};

}  // namespace

std::string_view drop_reason_name(PeerConnDrop reason) {
  switch (reason) {
    case PeerConnDrop::DecryptFailed: return "decrypt_failed";
    case PeerConnDrop::EncryptFailed: return "encrypt_failed";
    case PeerConnDrop::OwnSender: return "own_sender";
    case PeerConnDrop::UnauthenticatedSender: return "unauthenticated_sender";
    case PeerConnDrop::Oversized: return "oversized";
    case PeerConnDrop::Count: break;
  }
  return "unknown";
}

std::pair<tunnel::StreamPtr, tunnel::SinkPtr> make_session_filter(tunnel::StreamPtr stream, tunnel::SinkPtr sink,
                                                                  std::shared_ptr<SessionFilterState> state) {
  return {std::make_unique<FilteredStream>(std::move(stream), state),
          std::make_unique<FilteredSink>(std::move(sink), state)};
}

}  // namespace tarnwick::peers
