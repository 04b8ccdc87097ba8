#include "tarnwick/tunnel/ring.hpp"

#include <cassert>
#include <unordered_map>


#include <thread>

#include "velmora/async/detail/post_with_work.hpp"
#include "velmora/async/notifier.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::tunnel {

using velmora::log::Level;

namespace {

constexpr std::string_view kTarget = "tarnwick::tunnel::ring";
constexpr std::uint32_t kPositions = 2 * kRingCapacity;

struct UuidHash {
  std::size_t operator()(const common::Uuid& u) const {
    std::size_t h = 0;
    for (auto b : u.bytes) h = h * 131 + b;
    return h;
  }
};

struct Registry {
  std::mutex map_mutex;
  struct Entry {
    std::uint64_t owner;
    RingTunnelListener::ConnSender sender;
  };
  std::unordered_map<common::Uuid, Entry, UuidHash> map;
};

Registry& ring_listener_registry() {
  static Registry* registry = new Registry();  // process-wide, never destroyed
  return *registry;
}

}  // namespace

struct RingTunnel::State {
  std::array<ZCPacket, kRingCapacity> slots;
  std::atomic<std::uint32_t> read_pos{0};
  std::atomic<std::uint32_t> write_pos{0};
  std::atomic<bool> reader_alive{true};
  std::atomic<bool> writer_alive{true};
  std::atomic<bool> reader_waiting{false};
  std::atomic<bool> writer_waiting{false};
  velmora::async::Notifier reader_wake;
  velmora::async::Notifier writer_wake;
  // The reader's plain reader and its thread's executor (written before the pointer, while no plain call runs).
  std::atomic<PlainPacketReader*> plain_reader{nullptr};
  boost::asio::any_io_executor plain_executor;
  std::atomic<bool> plain_call{false};  // a pusher is in (or about to enter) a call of the plain reader
  // The reader's wait is wait_readable()'s (its loop looks at its own work after every wake-up), not next()'s.
  std::atomic<bool> plain_wait{false};

  bool empty() const { return write_pos.load(std::memory_order_seq_cst) == read_pos.load(std::memory_order_seq_cst); }
  // Stores the packet; true when the reader waits and is to be woken. Only the one writer calls it, with room.
  bool put(ZCPacket packet) {
    assert(stored() < kRingCapacity && "push without wait_ready");
    std::uint32_t w = write_pos.load(std::memory_order_relaxed);
    slots[w % kRingCapacity] = std::move(packet);
    write_pos.store((w + 1) % kPositions, std::memory_order_seq_cst);
    // A reader that registers its wait after this looks at the ring once more and finds the packet.
    return reader_waiting.load(std::memory_order_seq_cst);
  }
  // The packet a push held for the plain reader (see RingReaderWake): taken by a plain call when the reader still
  // waits on this thread's executor, else stored and the reader resumed as for any push.
  bool hand_to_plain_reader(ZCPacket packet);
  void withdraw_plain_reader();

  std::uint32_t stored() const {
    return (write_pos.load(std::memory_order_acquire) + kPositions - read_pos.load(std::memory_order_acquire)) %
           kPositions;
  }
  void wake_reader() {
    if (reader_waiting.load(std::memory_order_seq_cst) && reader_waiting.exchange(false)) reader_wake.notify_one();
  }
  bool wake_reader_in_place() {
    if (reader_waiting.load(std::memory_order_seq_cst) && reader_waiting.exchange(false)) {
      return reader_wake.notify_one_in_place();
    }
    return false;
  }
  void wake_writer() {
    if (writer_waiting.load(std::memory_order_seq_cst) && writer_waiting.exchange(false)) writer_wake.notify_one();
  }
};

namespace {

// The ring whose plain reader this thread is calling: a reader that withdraws from inside that call (its own
// packet's steps ended it) must not wait for the call to end.
thread_local const RingTunnel::State* t_plain_call_of = nullptr;

}  // namespace

bool RingTunnel::State::hand_to_plain_reader(ZCPacket packet) {
  plain_call.store(true, std::memory_order_seq_cst);
  PlainPacketReader* reader = plain_reader.load(std::memory_order_seq_cst);
  // Still waiting on this thread, on an empty ring: the reader is suspended here and takes the packet by a call.
  if (reader != nullptr && reader_alive.load(std::memory_order_seq_cst) &&
      plain_wait.load(std::memory_order_seq_cst) && velmora::async::detail::runs_here(plain_executor) && empty() &&
      reader_waiting.exchange(false, std::memory_order_seq_cst)) {
    const RingTunnel::State* outer = t_plain_call_of;
    t_plain_call_of = this;
    struct EndCall {
      RingTunnel::State& s;
      const RingTunnel::State* outer;
      ~EndCall() {
        t_plain_call_of = outer;
        s.plain_call.store(false, std::memory_order_seq_cst);
      }
    };
    PlainPacketReader::Took took = PlainPacketReader::Took::WakeReader;
    {
      EndCall end{*this, outer};
      try {
        took = reader->take(packet);
      } catch (...) {
        // The packet is lost with the exception; the reader waits again as before.
        reader_waiting.store(true, std::memory_order_seq_cst);
        throw;
      }
    }
    switch (took) {
      case PlainPacketReader::Took::Done:
        reader_waiting.store(true, std::memory_order_seq_cst);
        // What happened meanwhile that a waiting reader must hear of (its writer went during the call).
        if (!writer_alive.load(std::memory_order_seq_cst) || !empty()) wake_reader();
        return false;
      case PlainPacketReader::Took::WakeReader: return reader_wake.notify_one_in_place();
      case PlainPacketReader::Took::Declined:
        (void)put(std::move(packet));
        return reader_wake.notify_one_in_place();
    }
    return false;
  }
  plain_call.store(false, std::memory_order_seq_cst);
  if (put(std::move(packet))) return wake_reader_in_place();
  return false;
}

void RingTunnel::State::withdraw_plain_reader() {
  plain_reader.store(nullptr, std::memory_order_seq_cst);
  if (t_plain_call_of == this) return;
  while (plain_call.load(std::memory_order_seq_cst)) std::this_thread::yield();
}

std::shared_ptr<RingTunnel> RingTunnel::create() {
  std::shared_ptr<RingTunnel> ring(new RingTunnel());
  ring->id_ = common::Uuid::new_v4();
  ring->state_ = std::make_shared<State>();
  return ring;
}

RingTunnel::~RingTunnel() {
  // A handle that was never taken is released with the ring, as if it had been taken and dropped.
  if (!consumer_taken_.load()) {
    state_->reader_alive.store(false, std::memory_order_seq_cst);
    state_->wake_writer();
  }
  if (!producer_taken_.load()) {
    state_->writer_alive.store(false, std::memory_order_seq_cst);
    state_->wake_reader();
  }
}

std::uint32_t RingTunnel::len() const { return state_->stored(); }

std::string RingTunnel::debug_string() const { return "RingTunnel { id: " + common::to_string(id_) + " }"; }

std::shared_ptr<RingTunnel::State> RingTunnel::take_consumer() {
  if (consumer_taken_.exchange(true)) return nullptr;
  return state_;
}

std::shared_ptr<RingTunnel::State> RingTunnel::take_producer() {
  if (producer_taken_.exchange(true)) return nullptr;
  return state_;
}

RingStream::RingStream(const std::shared_ptr<RingTunnel>& ring) : id_(ring->id()), state_(ring->take_consumer()) {
  assert(state_ && "ring consumer taken twice");
}

RingStream::~RingStream() {
  if (!state_) return;
  state_->reader_alive.store(false, std::memory_order_seq_cst);
  state_->withdraw_plain_reader();
  state_->wake_writer();
}

bool RingStream::offer_plain_reader(PlainPacketReader* reader, const boost::asio::any_io_executor& executor) {
  RingTunnel::State& s = *state_;
  s.withdraw_plain_reader();
  if (reader == nullptr) return true;
  s.plain_executor = executor;
  s.plain_reader.store(reader, std::memory_order_seq_cst);
  return true;
}

asio::awaitable<StreamItem> RingStream::next() {
  RingTunnel::State& s = *state_;
  for (;;) {
    std::uint32_t r = s.read_pos.load(std::memory_order_relaxed);
    if (s.write_pos.load(std::memory_order_seq_cst) != r) {
      ZCPacket packet = std::move(s.slots[r % kRingCapacity]);
      s.read_pos.store((r + 1) % kPositions, std::memory_order_seq_cst);
      s.wake_writer();
      co_return StreamItem(std::move(packet));
    }
    if (!s.writer_alive.load(std::memory_order_seq_cst)) {
      // The writer may have pushed just before it went away: look once more.
      if (s.write_pos.load(std::memory_order_seq_cst) != r) continue;
      co_return std::nullopt;
    }
    s.plain_wait.store(false, std::memory_order_seq_cst);
    s.reader_waiting.store(true, std::memory_order_seq_cst);
    if (s.write_pos.load(std::memory_order_seq_cst) != r || !s.writer_alive.load(std::memory_order_seq_cst)) {
      s.reader_waiting.store(false, std::memory_order_seq_cst);
      continue;
    }
    co_await s.reader_wake.wait();
  }
}

[[gnu::hot]] std::optional<ZCPacket> RingStream::try_next() {
  RingTunnel::State& s = *state_;
  std::uint32_t r = s.read_pos.load(std::memory_order_relaxed);
  if (s.write_pos.load(std::memory_order_seq_cst) == r) return std::nullopt;
  ZCPacket packet = std::move(s.slots[r % kRingCapacity]);
  s.read_pos.store((r + 1) % kPositions, std::memory_order_seq_cst);
  s.wake_writer();
  return packet;
}

[[gnu::hot]] bool RingStream::holds_packet() const {
  return state_->write_pos.load(std::memory_order_acquire) != state_->read_pos.load(std::memory_order_relaxed);
}

[[gnu::hot]] std::optional<velmora::async::BareWait> RingStream::wait_readable() {
  RingTunnel::State& s = *state_;
  const std::uint32_t r = s.read_pos.load(std::memory_order_relaxed);
  if (s.write_pos.load(std::memory_order_seq_cst) != r || !s.writer_alive.load(std::memory_order_seq_cst)) {
    return std::nullopt;
  }
  // As next() registers: a push after this sees the wait, a push before it is seen by the second look.
  s.plain_wait.store(true, std::memory_order_seq_cst);
  s.reader_waiting.store(true, std::memory_order_seq_cst);
  if (s.write_pos.load(std::memory_order_seq_cst) != r || !s.writer_alive.load(std::memory_order_seq_cst)) {
    s.reader_waiting.store(false, std::memory_order_seq_cst);
    return std::nullopt;
  }
  // Left unawaited, the registration stays: the next push stores a permit and the next wait returns at once,
  // which a reader that looks again after every wake-up takes as the hint it is.
  return s.reader_wake.wait_alone();
}

std::string RingStream::debug_string() const {
  return "RingStream { id: " + common::to_string(id_) + ", len: " + std::to_string(state_->stored()) +
         ", cap: " + std::to_string(kRingCapacity) + " }";
}

RingSink::RingSink(const std::shared_ptr<RingTunnel>& ring) : id_(ring->id()), state_(ring->take_producer()) {
  assert(state_ && "ring producer taken twice");
}

RingSink::~RingSink() { release(); }

RingSink& RingSink::operator=(RingSink&& other) noexcept {
  if (this != &other) {
    release();
    id_ = other.id_;
    state_ = std::move(other.state_);
  }
  return *this;
}

void RingSink::release() {
  if (!state_) return;
  state_->writer_alive.store(false, std::memory_order_seq_cst);
  state_->wake_reader();
  state_.reset();
}

asio::awaitable<VoidResult> RingSink::wait_ready() {
  if (!state_) co_return velmora::err(shutdown_error());
  RingTunnel::State& s = *state_;
  for (;;) {
    if (!s.reader_alive.load(std::memory_order_seq_cst)) co_return velmora::err(shutdown_error());
    if (s.stored() < kRingCapacity) co_return VoidResult{};
    s.writer_waiting.store(true, std::memory_order_seq_cst);
    if (!s.reader_alive.load(std::memory_order_seq_cst) || s.stored() < kRingCapacity) {
      s.writer_waiting.store(false, std::memory_order_seq_cst);
      continue;
    }
    co_await s.writer_wake.wait();
  }
}

[[gnu::hot]] bool RingSink::ready_now() {
  return state_ && state_->reader_alive.load(std::memory_order_seq_cst) && state_->stored() < kRingCapacity;
}

[[gnu::hot]] RingSink::TryPush RingSink::try_push(ZCPacket& packet) {
  RingReaderWake wake;  // dropped on return: wakes a waiting reader as push does
  return try_push(packet, wake);
}

[[gnu::hot]] RingSink::TryPush RingSink::try_push(ZCPacket& packet, RingReaderWake& wake) {
  if (!state_ || !state_->reader_alive.load(std::memory_order_seq_cst)) return TryPush::ReaderGone;
  if (state_->stored() >= kRingCapacity) return TryPush::Full;
  (void)push(std::move(packet), wake);
  return TryPush::Pushed;
}

[[gnu::hot]] bool RingSink::store(ZCPacket packet) {
  assert(state_ && "push on a closed ring sink");
  return state_->put(std::move(packet));
}

[[gnu::hot]] VoidResult RingSink::push(ZCPacket packet) {
  if (store(std::move(packet))) state_->wake_reader();
  return {};
}

[[gnu::hot]] VoidResult RingSink::push(ZCPacket packet, RingReaderWake& wake) {
  assert(!wake.pending() && "a reader wake-up is already held");
  RingTunnel::State& s = *state_;
  if (wake.hand_ == RingReaderWake::Hand::ToPlainReader && s.plain_reader.load(std::memory_order_seq_cst) != nullptr &&
      s.plain_wait.load(std::memory_order_seq_cst) && s.reader_waiting.load(std::memory_order_seq_cst) && s.empty()) {
    wake.packet_.emplace(std::move(packet));
    wake.state_ = state_;
    return {};
  }
  if (store(std::move(packet))) wake.state_ = state_;
  return {};
}

RingReaderWake::~RingReaderWake() {
  if (!state_) return;
  if (packet_) {
    // Not handed over after all: into the ring as a push would have put it.
    if (!state_->put(std::move(*packet_))) return;
  }
  state_->wake_reader();
}

bool RingReaderWake::resume_in_place() {
  if (!state_) return false;
  auto state = std::move(state_);
  if (packet_) {
    ZCPacket packet = std::move(*packet_);
    packet_.reset();
    return state->hand_to_plain_reader(std::move(packet));
  }
  return state->wake_reader_in_place();
}

asio::awaitable<VoidResult> RingSink::flush() { co_return VoidResult{}; }

asio::awaitable<VoidResult> RingSink::close() {
  release();
  co_return VoidResult{};
}

Url ring_url(const common::Uuid& id) { return build_url_from_socket_addr(common::to_string(id), "ring"); }

namespace {

TunnelPtr make_end(const std::shared_ptr<RingTunnel>& read_ring, const std::shared_ptr<RingTunnel>& write_ring) {
  TunnelInfo info = make_tunnel_info("ring", ring_url(read_ring->id()).to_string(),
                                     ring_url(write_ring->id()).to_string(), ring_url(write_ring->id()).to_string());
  return std::make_unique<TunnelWrapper>(std::make_unique<RingStream>(read_ring),
                                         std::make_unique<RingSink>(write_ring), std::move(info));
}

}  // namespace

TunnelPtr create_ring_tunnel_end(const std::shared_ptr<RingConnection>& conn) {
  return make_end(conn->server, conn->client);
}

TunnelPtr create_ring_tunnel_end_reversed(const std::shared_ptr<RingConnection>& conn) {
  return make_end(conn->client, conn->server);
}

std::pair<TunnelPtr, TunnelPtr> create_ring_tunnel_pair() {
  auto conn = std::make_shared<RingConnection>(RingConnection{RingTunnel::create(), RingTunnel::create()});
  auto first = create_ring_tunnel_end(conn);
  auto second = create_ring_tunnel_end_reversed(conn);
  return {std::move(first), std::move(second)};
}

TunnelResult<common::Uuid> ring_key_from_url(const Url& url) {
  if (url.host().empty()) return velmora::err(invalid_addr("ring url has no host: " + url.to_string()));
  auto key = common::Uuid::parse(url.host());
  if (!key) return velmora::err(invalid_addr(key.error().message()));
  return key.value();
}

namespace {

std::atomic<std::uint64_t> g_next_listener_id{1};

std::pair<RingTunnelListener::ConnSender, RingTunnelListener::ConnReceiver> conn_queue() {
  return velmora::async::unbounded_channel<std::shared_ptr<RingConnection>>();
}

}  // namespace

RingTunnelListener::RingTunnelListener(Url url) : RingTunnelListener(std::move(url), conn_queue()) {}

RingTunnelListener::RingTunnelListener(Url url, std::pair<ConnSender, ConnReceiver> queue)
    : url_(std::move(url)), conn_sender_(std::move(queue.first)), conn_receiver_(std::move(queue.second)),
      id_(g_next_listener_id.fetch_add(1)) {}

RingTunnelListener::~RingTunnelListener() {
  if (registered_key_) {
    Registry& reg = ring_listener_registry();
    std::lock_guard lock(reg.map_mutex);
    // Only our own entry: a later listener under the same key replaced it and keeps it.
    auto it = reg.map.find(*registered_key_);
    if (it != reg.map.end() && it->second.owner == id_) reg.map.erase(it);
  }
  // Closing the receiver refuses further connects; connections still queued go with it.
  conn_receiver_.close();
}

asio::awaitable<VoidResult> RingTunnelListener::listen() {
  velmora::log::event(Level::Info, kTarget, "listen new conn of key: " + url_.to_string());
  VELMORA_CO_TRY(auto key, ring_key_from_url(url_));
  {
    Registry& reg = ring_listener_registry();
    std::lock_guard lock(reg.map_mutex);
    reg.map.insert_or_assign(key, Registry::Entry{id_, conn_sender_});
  }
  registered_key_ = key;
  co_return VoidResult{};
}

asio::awaitable<TunnelResult<TunnelPtr>> RingTunnelListener::accept() {
  velmora::log::event(Level::Info, kTarget, "waiting accept new conn of key: " + url_.to_string());
  VELMORA_CO_TRY(auto key, ring_key_from_url(url_));
  auto conn = co_await conn_receiver_.recv();
  if (!conn) co_return velmora::err(internal_error("conn receiver stopped"));
  if ((*conn)->server->id() != key) {
    velmora::log::event(Level::Error, kTarget, "got new conn with wrong id",
                        {{"conn.server.id", common::to_string((*conn)->server->id())},
                         {"my_addr", common::to_string(key)}});
    co_return velmora::err(internal_error("accept got wrong ring server id"));
  }
  velmora::log::event(Level::Info, kTarget, "accept new conn of key: " + url_.to_string());
  co_return create_ring_tunnel_end(*conn);
}

asio::awaitable<TunnelResult<TunnelPtr>> RingTunnelConnector::connect() {
  VELMORA_CO_TRY(auto key, ring_key_from_url(url_));
  std::optional<RingTunnelListener::ConnSender> queue;
  {
    Registry& reg = ring_listener_registry();
    std::lock_guard lock(reg.map_mutex);
    auto it = reg.map.find(key);
    if (it != reg.map.end()) queue = it->second.sender;
  }
  if (!queue) co_return velmora::err(internal_error("no ring listener registered for key: " +
                                                           common::to_string(key)));
  velmora::log::event(Level::Info, kTarget, "connecting");
  auto client = RingTunnel::create();
  auto server = RingTunnel::create();
  server->set_id(key);
  auto conn = std::make_shared<RingConnection>(RingConnection{client, server});
  if (!queue->send(conn)) co_return velmora::err(internal_error("send conn to listner failed"));
  co_return create_ring_tunnel_end_reversed(conn);
}

}  // namespace tarnwick::tunnel
