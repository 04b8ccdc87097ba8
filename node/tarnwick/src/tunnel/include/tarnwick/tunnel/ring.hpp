#pragma once
// The in-memory tunnel kind (scheme ring): bounded single-producer single-consumer rings of 128 packets, the
// linked pair built from two of them, and a listener/connector over ring://<uuid> URLs found through a
// process-wide registry.
//
// A ring takes no lock: the reader alone advances the read position, the writer alone the write position.
// Positions count modulo 256 (twice the capacity) so a full ring and an empty one differ without a spare slot.
// A side that must wait registers itself before it looks at the ring a second time, so a wake-up that races
// with the registration is not lost.

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tarnwick/common/uuid.hpp"
#include "tarnwick/tunnel/tunnel.hpp"
#include "velmora/async/channel.hpp"

namespace tarnwick::tunnel {

inline constexpr std::uint32_t kRingCapacity = 128;

class RingTunnel {
 public:
  struct State;
  // A new ring with a random version-4 id.
  static std::shared_ptr<RingTunnel> create();
  ~RingTunnel();

  const common::Uuid& id() const { return id_; }
  void set_id(const common::Uuid& id) { id_ = id; }
  // Packets stored now.
  std::uint32_t len() const;
  // `RingTunnel { id: <uuid> }`
  std::string debug_string() const;

  // Take-once handles; a second take gives null.
  std::shared_ptr<State> take_consumer();
  std::shared_ptr<State> take_producer();

 private:
  RingTunnel() = default;
  common::Uuid id_{};
  std::shared_ptr<State> state_;
  std::atomic<bool> consumer_taken_{false};
  std::atomic<bool> producer_taken_{false};
};

// The receive half of a ring; never yields an error item.
class RingStream final : public ZCPacketStream {
 public:
  explicit RingStream(const std::shared_ptr<RingTunnel>& ring);
  ~RingStream() override;
  asio::awaitable<StreamItem> next() override;
  // The next packet when the ring holds one (never waits; none also at the ring's end).
  std::optional<ZCPacket> try_next() override;
  bool holds_packet() const override;
  // The reader's wait of next() on its own: none when the ring holds a packet or its writer is gone.
  std::optional<velmora::async::BareWait> wait_readable() override;
  // A pusher that holds its wake-up (RingReaderWake) may hand a lone packet to `reader` instead of storing it.
  bool offer_plain_reader(PlainPacketReader* reader, const boost::asio::any_io_executor& executor) override;
  // `RingStream { id: <uuid>, len: n, cap: 128 }`
  std::string debug_string() const;

 private:
  common::Uuid id_;
  std::shared_ptr<RingTunnel::State> state_;
};

// A reader's wake-up that a push left to its caller instead of issuing it: so that a caller holding a lock can
// resume the reader in place after releasing it. Dropped unused, it wakes the reader as a push does.
//
// Made with Hand::ToPlainReader, it may hold the pushed packet itself instead: when the ring was empty and its
// reader waits with a plain reader offered (RingStream::offer_plain_reader), the packet skips the ring, and
// resume_in_place hands it to that reader by a plain call when the reader's thread is this one. The ring (and the
// reader's resumption) then serve only a reader that is busy, elsewhere, or declines the packet.
class RingReaderWake {
 public:
  enum class Hand { Never, ToPlainReader };
  RingReaderWake() = default;
  explicit RingReaderWake(Hand hand) : hand_(hand) {}
  RingReaderWake(const RingReaderWake&) = delete;
  RingReaderWake& operator=(const RingReaderWake&) = delete;
  ~RingReaderWake();
  // True when the push found the reader waiting.
  bool pending() const { return state_ != nullptr; }
  // Hands a held packet to the plain reader, or resumes the waiting reader before returning when it waits on an
  // executor this thread runs (see Notifier::notify_one_in_place for what the caller must hold and survive);
  // otherwise wakes it as a push does. True when the reader was waiting on an executor another thread runs (woken
  // there).
  bool resume_in_place();

 private:
  friend class RingSink;
  std::shared_ptr<RingTunnel::State> state_;
  std::optional<ZCPacket> packet_;  // pushed, not yet stored: for the plain reader
  Hand hand_ = Hand::Never;
};

class RingSink final : public ZCPacketSink {
 public:
  explicit RingSink(const std::shared_ptr<RingTunnel>& ring);
  RingSink(RingSink&&) noexcept = default;
  // Releases the ring this sink wrote to (as its destruction would), then takes over `other`'s.
  RingSink& operator=(RingSink&& other) noexcept;
  ~RingSink() override;
  asio::awaitable<VoidResult> wait_ready() override;
  bool ready_now() override;
  VoidResult push(ZCPacket packet) override;
  bool takes_packets_at_once() const override { return true; }  // flush() has nothing to do
  // Hands `packet` over when the ring has room, without waiting; otherwise the packet stays with the caller.
  enum class TryPush { Pushed, Full, ReaderGone };
  TryPush try_push(ZCPacket& packet);
  // The same two, leaving the reader's wake-up (if it waits) in `wake`, which must be empty.
  VoidResult push(ZCPacket packet, RingReaderWake& wake);
  TryPush try_push(ZCPacket& packet, RingReaderWake& wake);
  asio::awaitable<VoidResult> flush() override;
  asio::awaitable<VoidResult> close() override;

 private:
  void release();
  // Stores the packet; true when the reader waits and is to be woken.
  bool store(ZCPacket packet);
  common::Uuid id_;
  std::shared_ptr<RingTunnel::State> state_;
};

// Two rings: `client` is read by the client end and written by the server end; `server` the other way.
struct RingConnection {
  std::shared_ptr<RingTunnel> client;
  std::shared_ptr<RingTunnel> server;
};

Url ring_url(const common::Uuid& id);
TunnelPtr create_ring_tunnel_end(const std::shared_ptr<RingConnection>& conn);
TunnelPtr create_ring_tunnel_end_reversed(const std::shared_ptr<RingConnection>& conn);
// Two linked ends: first the server end, then the client end.
std::pair<TunnelPtr, TunnelPtr> create_ring_tunnel_pair();

// The key of a ring URL: its host parsed as a UUID.
TunnelResult<common::Uuid> ring_key_from_url(const Url& url);

class RingTunnelListener final : public TunnelListener {
 public:
  explicit RingTunnelListener(Url url);
  ~RingTunnelListener() override;
  asio::awaitable<VoidResult> listen() override;
  asio::awaitable<TunnelResult<TunnelPtr>> accept() override;
  Url local_url() const override { return url_; }
  TunnelConnCounterPtr get_conn_counter() const override { return std::make_shared<FakeTunnelConnCounter>(); }

  using ConnSender = velmora::async::UnboundedSender<std::shared_ptr<RingConnection>>;
  using ConnReceiver = velmora::async::Receiver<std::shared_ptr<RingConnection>>;

 private:
  RingTunnelListener(Url url, std::pair<ConnSender, ConnReceiver> queue);

  Url url_;
  ConnSender conn_sender_;
  ConnReceiver conn_receiver_;
  std::optional<common::Uuid> registered_key_;
  std::uint64_t id_;  // tells this listener's registry entry from a later one under the same key
};

class RingTunnelConnector final : public TunnelConnector {
 public:
  explicit RingTunnelConnector(Url url) : url_(std::move(url)) {}
  asio::awaitable<TunnelResult<TunnelPtr>> connect() override;
  Url remote_url() const override { return url_; }
  void set_bind_addrs(std::vector<SocketAddr>) override {}
  void set_ip_version(IpVersion) override {}

 private:
  Url url_;
};

}  // namespace tarnwick::tunnel
