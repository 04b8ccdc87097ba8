#include "tarnwick/mesh_lab/mesh_lab.hpp"

#include <sched.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarnwick/common/conn_workers.hpp"
#include "tarnwick/common/instance_runtime.hpp"
#include "tarnwick/common/secret_digest.hpp"
#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/instance/listener_factory.hpp"
#include "tarnwick/instance/listener_manager.hpp"
#include "tarnwick/noise/noise.hpp"
#include "tarnwick/peers/route_provider.hpp"
#include "tarnwick/tunnel/tcp.hpp"
#include "tarnwick/tunnel/udp_connector.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/run_loop.hpp"
#include "velmora/async/task.hpp"
#include "velmora/base/base64.hpp"
#include "velmora/log/log.hpp"
#include "velmora/net/ip_network.hpp"
#include "velmora/testing/setup_error.hpp"
#include "velmora/testing/tun.hpp"
#include "velmora/testing/tun_offload.hpp"

namespace tarnwick::mesh_lab {

namespace asio = boost::asio;
using velmora::testing::TestSetupError;

class TunToMesh;

struct MeshNode::Runtime {
  std::optional<velmora::testing::TunDevice> tun;
  std::optional<asio::posix::stream_descriptor> tun_stream;
  std::unique_ptr<instance::ListenerManager> listeners;
  std::shared_ptr<peers::StaticRoute> route = std::make_shared<peers::StaticRoute>();
  std::optional<velmora::async::Receiver<tunnel::ZCPacket>> nic;
  std::shared_ptr<TunToMesh> to_mesh;
  velmora::async::TaskHandle<void> to_tun;
  // With the I/O loops on workers, each worker's interface channel and its writer there (into the same device
  // queue: the kernel's receive path of a write runs in the writing thread, so the writers share the stack's
  // work). The receivers live in the writers' frames.
  std::vector<velmora::async::TaskHandle<void>> worker_to_tun;
  // Whether the writer into the TUN (mesh_to_tun) runs on the node's thread, beside the reader (to_mesh); with
  // connection workers it runs on one of them.
  bool writer_on_node_thread = true;

  std::atomic<std::uint64_t> from_tun_packets{0}, from_tun_bytes{0}, to_tun_packets{0}, to_tun_bytes{0},
      from_tun_reads{0}, to_tun_writes{0}, send_failures{0}, to_tun_dropped{0}, from_tun_malformed{0};
  mutable std::mutex error_mutex;
  std::string last_send_error;
};

namespace {

std::optional<asio::ip::address> destination_of(std::span<const std::uint8_t> ip) {
  if (ip.size() >= 20 && (ip[0] >> 4) == 4) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), ip.data() + 16, 4);
    return asio::ip::address_v4(b);
  }
  if (ip.size() >= 40 && (ip[0] >> 4) == 6) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), ip.data() + 24, 16);
    return asio::ip::address_v6(b);
  }
  return std::nullopt;
}

// Room past the payload for the tail that sealing appends (the packet cipher's tag and nonce: 28 bytes). A buffer
// cut to the payload alone was moved to a fresh allocation, and copied, by the cipher of every packet sent.
constexpr std::size_t kSealTailRoom = 64;

tunnel::ZCPacket nic_packet_with_seal_room(std::size_t payload_size) {
  const std::size_t offset = tunnel::payload_offset(tunnel::ZCPacketType::NIC);
  tunnel::ByteBuf buf(offset + payload_size + kSealTailRoom);
  std::memset(buf.data(), 0, offset);
  buf.commit(offset + payload_size);
  return tunnel::ZCPacket(std::move(buf), tunnel::ZCPacketType::NIC);
}

// One read of the TUN as the IP packets it stands for, each into a packet of its own (the one copy out of the read
// buffer; a super-packet is cut into them there). Plain code, not a coroutine: the packets go into `out`.
void cut_read(MeshNode::Runtime* rt, std::span<const std::uint8_t> frame, std::vector<tunnel::ZCPacket>& out) {
  rt->from_tun_reads.fetch_add(1, std::memory_order_relaxed);
  if (!rt->tun->has_virtio_header()) {
    tunnel::ZCPacket packet = nic_packet_with_seal_room(frame.size());
    std::memcpy(packet.payload().data(), frame.data(), frame.size());
    out.push_back(std::move(packet));
    return;
  }
  auto split = velmora::testing::TunReadSplit::parse(frame);
  if (!split) {
    rt->from_tun_malformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  for (std::size_t i = 0; i < split->count(); ++i) {
    tunnel::ZCPacket packet = nic_packet_with_seal_room(split->size_of(i));
    split->write(i, packet.payload());
    out.push_back(std::move(packet));
  }
}

}  // namespace

// IP packets the node's own stack sends out through the TUN, into the mesh. One wake-up takes every packet that is
// waiting (up to a bound), so a burst costs one trip through the event loop instead of one per packet. Each packet
// goes to the peer manager from the reader itself: the first packet after a quiet spell runs with cold caches, where
// every extra layer on its way costs microseconds. So the reader waits for the descriptor with a plain completion
// handler, not in a task (a task's resume and its next wait took about 900 instructions per wake, the handler and
// its next wait about 550), and only a packet that has to wait for its connection is handed, with the rest of its
// burst, to a task that awaits it; the reader takes the descriptor back once that task has caught up, so packets
// still leave in the order read.
class TunToMesh : public std::enable_shared_from_this<TunToMesh> {
 public:
  TunToMesh(MeshNode::Runtime* rt, peers::PeerManagerPtr pm, std::size_t mtu)
      : rt_(rt), pm_(std::move(pm)),
        buffer_(rt->tun->has_virtio_header() ? 65536 + velmora::testing::kVirtioNetHeaderSize
                                             : std::max<std::size_t>(mtu, 1500) + 64) {}

  void start() { wait_readable(); }
  // Reads and sends what the TUN holds now, outside a wake-up of its own; the wait that is with the reactor stays
  // there and, when it completes, finds the descriptor drained or reads what came after.
  void take_after_write() {
    // Not from inside this reader's own pass (a packet it sends to this very node comes back through the TUN
    // writer within the same call chain).
    if (stopped_ || sending_awaited_ || in_pass_) return;
    on_readable();
  }
  // On the runtime's thread. The pending wait, when it completes, finds the reader stopped and does nothing.
  void stop() {
    stopped_ = true;
    awaiting_.reset();
    pm_.reset();
  }

 private:
  static constexpr std::size_t kBurst = 64;

  void wait_readable() {
    if (wait_pending_) return;
    wait_pending_ = true;
    rt_->tun_stream->async_wait(asio::posix::stream_descriptor::wait_read,
                                [self = shared_from_this()](const boost::system::error_code& ec) {
                                  self->wait_pending_ = false;
                                  // While a send waits, its task reads on once it is done and waits again itself.
                                  if (ec || self->stopped_ || self->sending_awaited_) return;
                                  self->on_readable();
                                  // What the stack sent on its own (not an answer taken right after a write, see
                                  // take_after_write) is mostly a request: its answer comes back through this
                                  // node one round trip later, and should find the thread awake.
                                  if (self->taken_ > 0) velmora::async::expect_answer_soon();
                                });
  }

  void on_readable() {
    taken_ = 0;
    in_pass_ = true;
    struct PassEnd {
      bool& flag;
      ~PassEnd() { flag = false; }
    } pass_end{in_pass_};
    try {
      if (send_plainly()) {
        wait_readable();
      } else {
        sending_awaited_ = true;
        awaiting_ = velmora::async::spawn(rt_->tun_stream->get_executor(), send_awaiting(shared_from_this()),
                                          "tun to mesh");
      }
    } catch (const std::exception& e) {
      // The reader ends, as a task that throws would, without taking the node's event loop with it (a wait still
      // with the reactor finds it stopped).
      stopped_ = true;
      velmora::log::event(velmora::log::Level::Error, "tarnwick::mesh_lab", std::string("tun to mesh ended: ") + e.what());
    }
  }

  // Sends this wake's packets, reading more while the bound allows, as long as each goes out by the plain step.
  // True once the wake is done; false with packets_[next_] declined (its pending rest in rest_).
  bool send_plainly() {
    for (;;) {
      if (next_ == packets_.size()) {
        if (taken_ >= kBurst) return true;
        const ssize_t n = ::read(rt_->tun_stream->native_handle(), buffer_.data(), buffer_.size());
        if (n <= 0) return true;  // EAGAIN: drained
        packets_.clear();
        next_ = 0;
        cut_read(rt_, std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(n)), packets_);
        taken_ += std::max<std::size_t>(1, packets_.size());
        continue;
      }
      tunnel::ZCPacket& packet = packets_[next_];
      dst_ = destination_of(packet.payload());
      if (!dst_) {
        ++next_;
        continue;
      }
      rt_->from_tun_packets.fetch_add(1, std::memory_order_relaxed);
      rt_->from_tun_bytes.fetch_add(packet.payload().size(), std::memory_order_relaxed);
      rest_.reset();
      auto sent = pm_->try_send_msg_by_ip_now(packet, *dst_, rest_);
      if (!sent) return false;
      ++next_;
      count(*sent);
    }
  }

  // The declined packet by the awaited path, then the rest of the wake as above; then the descriptor again.
  static asio::awaitable<void> send_awaiting(std::shared_ptr<TunToMesh> self) {
    // Held here as well: a send still waiting when the reader is stopped keeps its manager until it has unwound.
    const peers::PeerManagerPtr pm = self->pm_;
    do {
      peers::CommonResult<void> sent;
      if (self->rest_) {
        sent = co_await pm->finish_send_msg_by_ip(std::move(*self->rest_));
      } else {
        sent = co_await pm->send_msg_by_ip(std::move(self->packets_[self->next_]), *self->dst_);
      }
      ++self->next_;
      self->count(sent);
      if (self->stopped_) co_return;
    } while (!self->send_plainly());
    self->sending_awaited_ = false;
    self->wait_readable();
  }

  void count(const peers::CommonResult<void>& sent) {
    if (sent) return;
    rt_->send_failures.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(rt_->error_mutex);
    rt_->last_send_error = sent.error().message();
  }

  MeshNode::Runtime* const rt_;
  peers::PeerManagerPtr pm_;
  std::vector<std::uint8_t> buffer_;
  std::vector<tunnel::ZCPacket> packets_;  // of the last read; packets_[next_] is the next to send
  std::size_t next_ = 0;
  std::size_t taken_ = 0;  // packets of this wake so far
  std::optional<asio::ip::address> dst_;  // of packets_[next_]
  std::optional<peers::PeerManager::PendingIpSend> rest_;
  bool stopped_ = false;
  bool in_pass_ = false;
  bool wait_pending_ = false;     // a wait for the descriptor is with the reactor
  bool sending_awaited_ = false;  // send_awaiting owns the reader until it waits again
  velmora::async::TaskHandle<void> awaiting_;
};

namespace {

// After a lone packet went into the stack. The kernel handles a packet written into the TUN inside the write
// itself, so an answer of the local stack (an echo reply, an acknowledgement) is already waiting in the TUN when
// the write returns: the reader takes it now instead of after the rest of this turn and the reactor's next one.
// Then this thread hands its CPU over: the write (or the reader's send) has woken a thread on this CPU, the local
// receiver or a peer node's thread waiting for its reply, and it would otherwise wait for everything this thread
// still does before it next sleeps or yields (the call returns at once when no other thread wants the CPU). Only
// after a lone packet, the sparse traffic whose round trips these steps shorten; a burst goes on undisturbed.
void after_lone_write(MeshNode::Runtime* rt) {
  // The reader belongs to the node's thread: a writer elsewhere leaves it to its own wake-up.
  if (rt->writer_on_node_thread && rt->to_mesh) rt->to_mesh->take_after_write();
  sched_yield();
}

void write_one(MeshNode::Runtime* rt, int fd, const tunnel::ZCPacket& packet) {
  const auto payload = packet.payload();
  // The TUN takes a whole packet or nothing; a full queue (EAGAIN) drops it, as a NIC's full ring would.
  if (::write(fd, payload.data(), payload.size()) < 0) {
    rt->to_tun_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  rt->to_tun_writes.fetch_add(1, std::memory_order_relaxed);
  rt->to_tun_packets.fetch_add(1, std::memory_order_relaxed);
  rt->to_tun_bytes.fetch_add(payload.size(), std::memory_order_relaxed);
}

// One write of the offload form: the header (and for a super-packet the edited headers) and the pieces of the
// packets, gathered by the kernel from where they lie.
void write_gathered(MeshNode::Runtime* rt, int fd, const velmora::testing::TunWriteCoalescer::Write& w) {
  std::array<iovec, 80> parts;
  if (w.pieces.size() + 1 > parts.size()) {
    rt->to_tun_dropped.fetch_add(w.packets, std::memory_order_relaxed);
    return;
  }
  parts[0] = {const_cast<std::uint8_t*>(w.head.data()), w.head_size};
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < w.pieces.size(); ++i) {
    parts[i + 1] = {const_cast<std::uint8_t*>(w.pieces[i].data()), w.pieces[i].size()};
    bytes += w.pieces[i].size();
  }
  if (::writev(fd, parts.data(), static_cast<int>(w.pieces.size() + 1)) < 0) {
    rt->to_tun_dropped.fetch_add(w.packets, std::memory_order_relaxed);
    return;
  }
  // Each segment of a super-packet had the same IP and TCP headers as the first.
  if (w.packets > 1) bytes += (w.head_size - velmora::testing::kVirtioNetHeaderSize) * w.packets;
  rt->to_tun_writes.fetch_add(1, std::memory_order_relaxed);
  rt->to_tun_packets.fetch_add(w.packets, std::memory_order_relaxed);
  rt->to_tun_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

// One packet in the offload form: an empty header (no checksum to finish, no segmentation) and the packet.
void write_alone(MeshNode::Runtime* rt, int fd, const tunnel::ZCPacket& packet) {
  static constexpr std::array<std::uint8_t, velmora::testing::kVirtioNetHeaderSize> kEmptyHeader{};
  const auto payload = packet.payload();
  std::array<iovec, 2> parts{{{const_cast<std::uint8_t*>(kEmptyHeader.data()), kEmptyHeader.size()},
                              {const_cast<std::uint8_t*>(payload.data()), payload.size()}}};
  if (::writev(fd, parts.data(), static_cast<int>(parts.size())) < 0) {
    rt->to_tun_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  rt->to_tun_writes.fetch_add(1, std::memory_order_relaxed);
  rt->to_tun_packets.fetch_add(1, std::memory_order_relaxed);
  rt->to_tun_bytes.fetch_add(payload.size(), std::memory_order_relaxed);
}

// A lone packet into the stack, the writer's step for sparse traffic: as the coalescer would write it (behind an
// empty header) when the device has one, without its bookkeeping, since such a packet meets cold caches.
void write_lone(MeshNode::Runtime* rt, int fd, bool gathered, const tunnel::ZCPacket& packet) {
  if (gathered) {
    write_alone(rt, fd, packet);
  } else {
    write_one(rt, fd, packet);
  }
  after_lone_write(rt);
}

// The writer's step offered to its channel: a packet sent in place while the writer waits on the empty channel is
// written by this plain call on the sender's stack, with no task switch and no trip through the channel's buffer.
class LoneTunWrite final : public velmora::async::PlainTaker<tunnel::ZCPacket> {
 public:
  LoneTunWrite(MeshNode::Runtime* rt, int fd, bool gathered) : rt_(rt), fd_(fd), gathered_(gathered) {}
  Took take(tunnel::ZCPacket& packet) override {
    write_lone(rt_, fd_, gathered_, packet);
    return Took::Done;
  }

 private:
  MeshNode::Runtime* const rt_;
  const int fd_;
  const bool gathered_;
};

// Packets the mesh delivers to this node's interface, back into its stack: after each wake-up, everything already
// queued is written before waiting again (with offloads, runs of one TCP flow among them as one super-packet).
// Packets are taken by plain calls; only an empty channel is waited on, by its frame-less wait, and a lone packet
// sent in place meanwhile is written by the offered step (LoneTunWrite) without resuming this loop.
// `nic` is the channel this writer drains: the node's own, or a worker's.
asio::awaitable<void> mesh_to_tun(MeshNode::Runtime* rt, velmora::async::Receiver<tunnel::ZCPacket>* nic, int fd) {
  constexpr std::size_t kBurst = 64;
  const bool gathered = rt->tun->has_virtio_header();
  std::vector<tunnel::ZCPacket> burst;
  burst.reserve(kBurst);
  velmora::testing::TunWriteCoalescer coalescer;
  LoneTunWrite lone(rt, fd, gathered);
  const auto executor = co_await asio::this_coro::executor;
  velmora::async::PlainTakerOffer<tunnel::ZCPacket> offer(*nic, lone, executor);
  // Whether the last look found the channel empty (then the next look is the wait's own, under its lock).
  bool found_empty = false;
  for (;;) {
    if (found_empty) co_await nic->wait_nonempty();
    auto packet = nic->try_recv();
    if (!packet) {
      if (packet.error().code == velmora::async::RecvErrc::closed) co_return;  // the peer manager is gone
      found_empty = true;
      continue;
    }
    burst.push_back(std::move(*packet));
    found_empty = false;
    while (burst.size() < kBurst) {
      auto more = nic->try_recv();
      if (!more) {
        found_empty = more.error().code == velmora::async::RecvErrc::empty;
        break;
      }
      burst.push_back(std::move(*more));
    }
    if (burst.size() == 1) {
      write_lone(rt, fd, gathered, burst.front());
    } else if (gathered) {
      for (const auto& p : burst) coalescer.add(p.payload());
      coalescer.flush([rt, fd](const velmora::testing::TunWriteCoalescer::Write& w) { write_gathered(rt, fd, w); });
    } else {
      for (const auto& p : burst) write_one(rt, fd, p);
    }
    burst.clear();
  }
}

// A worker's writer: the loop above on that worker's own channel, whose receiver lives in this frame.
asio::awaitable<void> worker_mesh_to_tun(MeshNode::Runtime* rt, velmora::async::Receiver<tunnel::ZCPacket> nic, int fd) {
  co_await mesh_to_tun(rt, &nic, fd);
}

}  // namespace

MeshNode::MeshNode(velmora::testing::NetNs& ns, NodeOptions options)
    : ns_(ns), options_(std::move(options)), runtime_(std::make_unique<Runtime>()) {
  thread_ = std::thread([this] {
    thread_id_.store(static_cast<int>(::gettid()));
    ns_.enter();
    auto work = asio::make_work_guard(io_);
    common::run_instance_runtime(io_);
  });
  try {
    start();
  } catch (...) {
    stop();
    throw;
  }
}

MeshNode::~MeshNode() { stop(); }

std::string MeshNode::virtual_ip() const { return options_.virtual_cidr.substr(0, options_.virtual_cidr.find('/')); }

peers::StaticRoute& MeshNode::static_route() const { return *runtime_->route; }

void MeshNode::start() {
  on_runtime<void>([this]() -> asio::awaitable<void> {
    auto loaded = config::TomlConfigLoader::new_from_str("");
    if (!loaded) throw TestSetupError("empty configuration refused");
    auto config = loaded.value();
    ::common::SecureModeConfig secure;
    if (options_.credential) {
      // Admitted by its key alone: no secret to prove, so secure mode is what carries it.
      // Neither a secret nor its digest (make() would give the digest of an empty secret, another network).
      config::NetworkIdentity identity;
      identity.network_name = options_.network_name;
      config->set_network_identity(identity);
      auto pub = velmora::base64_decode(options_.credential->public_key_base64);
      if (!pub || pub->size() != 32) throw TestSetupError("the credential's public key is no 32-byte Base64 key");
      noise_public_key_.assign(pub->begin(), pub->end());
      secure.set_enabled(true);
      secure.set_local_private_key(options_.credential->private_key_base64);
      secure.set_local_public_key(options_.credential->public_key_base64);
    } else {
      config->set_network_identity(config::NetworkIdentity::make(options_.network_name, options_.network_secret));
      const auto keys = noise::KeyPair::generate();
      noise_public_key_.assign(keys.public_key().begin(), keys.public_key().end());
      secure.set_enabled(options_.secure_mode);
      secure.set_local_private_key(velmora::base64_encode(keys.private_key()));
      secure.set_local_public_key(velmora::base64_encode(keys.public_key()));
    }
    config->set_secure_mode(secure);
    auto inet = velmora::net::parse_ipv4_inet(options_.virtual_cidr);
    if (!inet) throw TestSetupError("bad virtual address " + options_.virtual_cidr);
    config->set_ipv4(*inet);
    global_ctx_ = global_ctx::GlobalCtx::create(config);

    const auto flags = global_ctx_->get_flags();
    peers::PeerManager::Options pm_options;
    pm_options.my_peer_id = options_.peer_id;
    if (options_.conn_workers > 0) {
      conn_workers_ = std::make_shared<common::ConnWorkers>(
          options_.conn_workers, options_.hint + "-c",
          options_.conns_on_workers_only ? common::ConnWorkers::Turns::WorkersOnly
                                         : common::ConnWorkers::Turns::InstanceThreadFirst);
      pm_options.conn_workers = conn_workers_;
    }
    if (options_.make_route_factory) pm_options.route_factory = options_.make_route_factory(io_.get_executor());
    // As the instance does: a node without the secret derives its data keys from the empty text.
    const std::string data_secret = options_.credential ? std::string() : options_.network_secret;
    pm_options.encryptor = tunnel::create_encryptor(flags.encryption_algorithm(),
                                                    common::derive_data_key_128(data_secret),
                                                    common::derive_data_key_256(data_secret));
    auto [nic_tx, nic_rx] = peers::PeerManager::make_nic_channel();
    runtime_->nic.emplace(std::move(nic_rx));
    std::vector<velmora::async::Receiver<tunnel::ZCPacket>> worker_nics;
    if (conn_workers_ && conn_workers_->io_loops_on_workers()) {
      for (std::size_t i = 0; i < conn_workers_->size(); ++i) {
        auto [tx, rx] = peers::PeerManager::make_nic_channel();
        pm_options.worker_nic_channels.push_back(std::move(tx));
        worker_nics.push_back(std::move(rx));
      }
    }
    auto created = peers::PeerManager::create(global_ctx_, std::move(nic_tx), io_.get_executor(), std::move(pm_options));
    if (!created) throw TestSetupError("peer manager: " + created.error().message());
    peer_manager_ = created.value();
    if (!options_.make_route_factory) peer_manager_->add_route(runtime_->route);
    co_await peer_manager_->run();

    runtime_->listeners = std::make_unique<instance::ListenerManager>(global_ctx_, peer_manager_);
    // As the instance does: the UDP listener's receive loop on the first worker.
    if (conn_workers_ && conn_workers_->io_loops_on_workers()) {
      runtime_->listeners->set_receive_executor(conn_workers_->executor_of(0));
    }
    for (const char* scheme : {"udp", "tcp"}) {
      const std::string text = std::string(scheme) + "://0.0.0.0:" + std::to_string(options_.listen_port);
      auto url = tunnel::Url::parse(text);
      if (!url) throw TestSetupError("bad listener URL " + text);
      auto ctx = global_ctx_;
      runtime_->listeners->add_listener(
          [url = *url, ctx]() -> std::unique_ptr<tunnel::TunnelListener> {
            auto made = instance::create_listener_by_url(url, ctx);
            return made ? std::move(made).value() : nullptr;
          },
          false);
    }
    auto listening = co_await runtime_->listeners->run();
    if (!listening) throw TestSetupError("listeners: " + listening.error().message());

    runtime_->tun.emplace(
        velmora::testing::TunDevice::open(tun_name_, velmora::testing::TunDevice::Options{options_.tun_offloads}));
    // No IPv6 on the interface: the kernel's own link-local chatter (solicitations, reports) would cross the mesh
    // as traffic no test asked for. The setting is the namespace's own (this thread is inside it).
    {
      std::ofstream ipv6("/proc/sys/net/ipv6/conf/" + tun_name_ + "/disable_ipv6");
      ipv6 << "1\n";
    }
    runtime_->tun->configure(options_.virtual_cidr, options_.mtu);
    if (options_.tun_tx_queue_length > 0) runtime_->tun->set_tx_queue_length(options_.tun_tx_queue_length);
    runtime_->tun->set_nonblocking();
    const int fd = ::dup(runtime_->tun->fd());
    if (fd < 0) throw TestSetupError("dup of the TUN descriptor failed");
    runtime_->tun_stream.emplace(io_, fd);
    runtime_->to_mesh =
        std::make_shared<TunToMesh>(runtime_.get(), peer_manager_, static_cast<std::size_t>(options_.mtu));
    runtime_->to_mesh->start();
    // With workers to spare (see ConnWorkers::io_loops_on_workers), the writes into the TUN go to the last
    // worker: the kernel's receive path of every packet delivered (the local TCP stack's work) runs inside the
    // write, and on the node's thread it was the largest part of that thread's work.
    asio::any_io_executor writer = io_.get_executor();
    if (conn_workers_ && conn_workers_->io_loops_on_workers()) {
      writer = conn_workers_->executor_of(conn_workers_->size() - 1);
      runtime_->writer_on_node_thread = false;
    }
    const int tun_fd = runtime_->tun_stream->native_handle();
    runtime_->to_tun = velmora::async::spawn(
        writer, mesh_to_tun(runtime_.get(), &*runtime_->nic, tun_fd), "mesh to tun");
    for (std::size_t i = 0; i < worker_nics.size(); ++i) {
      runtime_->worker_to_tun.push_back(velmora::async::spawn(
          conn_workers_->executor_of(i), worker_mesh_to_tun(runtime_.get(), std::move(worker_nics[i]), tun_fd),
          "worker mesh to tun"));
    }
  });
  // The listeners open in tasks of their own: wait until the kernel shows both sockets bound.
  const std::string port = ":" + std::to_string(options_.listen_port);
  for (int i = 0;; ++i) {
    const auto udp = ns_.run({"ss", "-Hlun"});
    const auto tcp = ns_.run({"ss", "-Hltn"});
    if (udp.out.find(port) != std::string::npos && tcp.out.find(port) != std::string::npos) break;
    if (i == 300) throw TestSetupError("the node's listeners did not open " + port);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void MeshNode::stop() {
  if (!thread_.joinable()) return;
  try {
    on_runtime<void>([this]() -> asio::awaitable<void> {
      if (runtime_->to_mesh) runtime_->to_mesh->stop();
      runtime_->to_mesh.reset();
      runtime_->to_tun.reset();
      runtime_->worker_to_tun.clear();
      runtime_->listeners.reset();
      peer_manager_.reset();
      global_ctx_.reset();
      // The connections' cancelled tasks finish on their workers (which may need this thread's reactor for it).
      if (conn_workers_) {
        conn_workers_->release();
        auto& clock = velmora::async::real_clock();
        const auto deadline = clock.now() + std::chrono::seconds(2);
        while (!conn_workers_->all_ended() && clock.now() < deadline) {
          co_await clock.sleep_for(std::chrono::milliseconds(5));
        }
      }
    });
  } catch (...) {
    // The runtime is stopped below either way.
  }
  io_.stop();
  thread_.join();
  if (conn_workers_) conn_workers_->stop_and_join();
  // Handlers still queued go with the io_context; the descriptor is closed here, on the thread that owns it now.
  runtime_->tun_stream.reset();
  runtime_->tun.reset();
  runtime_->nic.reset();
}

std::vector<int> MeshNode::thread_ids() const {
  std::vector<int> ids{thread_id_.load()};
  if (conn_workers_) {
    for (int id : conn_workers_->thread_ids()) ids.push_back(id);
  }
  return ids;
}

BridgeCounters MeshNode::bridge_counters() const {
  BridgeCounters c;
  c.from_tun_packets = runtime_->from_tun_packets.load();
  c.from_tun_bytes = runtime_->from_tun_bytes.load();
  c.to_tun_packets = runtime_->to_tun_packets.load();
  c.to_tun_bytes = runtime_->to_tun_bytes.load();
  c.from_tun_reads = runtime_->from_tun_reads.load();
  c.to_tun_writes = runtime_->to_tun_writes.load();
  c.from_tun_malformed = runtime_->from_tun_malformed.load();
  c.send_failures = runtime_->send_failures.load();
  c.to_tun_dropped = runtime_->to_tun_dropped.load();
  return c;
}

std::string MeshNode::last_send_error() const {
  std::lock_guard lock(runtime_->error_mutex);
  return runtime_->last_send_error;
}

peers::CommonResult<std::uint32_t> MeshNode::dial(const std::string& url_text) {
  return on_runtime<peers::CommonResult<std::uint32_t>>([this, url_text]() -> asio::awaitable<peers::CommonResult<std::uint32_t>> {
    auto url = tunnel::Url::parse(url_text);
    if (!url) co_return velmora::err(common::CommonError::InvalidUrl{url_text});
    std::unique_ptr<tunnel::TunnelConnector> connector;
    if (url->scheme() == "udp") {
      connector = std::make_unique<tunnel::UdpTunnelConnector>(*url);
    } else {
      connector = std::make_unique<tunnel::TcpTunnelConnector>(*url);
    }
    auto tunnel = co_await connector->connect();
    if (!tunnel) {
      co_return velmora::err(common::CommonError::DynamicError{
          common::Error::from_text("connect " + url_text + ": " + tunnel::display(tunnel.error()))});
    }
    auto added = co_await peer_manager_->add_client_tunnel(std::move(tunnel).value(), true);
    if (!added) co_return velmora::err(std::move(added).error());
    co_return added->first;
  });
}

MeshLab::~MeshLab() {
  // Nodes first (their threads are inside the namespaces), then the namespaces.
  while (!nodes_.empty()) nodes_.pop_back();
}

MeshNode& MeshLab::add_node(NodeOptions options) {
  velmora::testing::NetNs& ns = net_.add_namespace(options.hint);
  nodes_.push_back(std::make_unique<MeshNode>(ns, std::move(options)));
  return *nodes_.back();
}

MeshLab::Link MeshLab::link(MeshNode& a, MeshNode& b) {
  const int n = static_cast<int>(links_.size()) + 1;
  const std::string subnet = "10.200." + std::to_string(n) + ".";
  const std::string if_a = "ml" + std::to_string(n) + "-" + std::to_string(b.peer_id());
  const std::string if_b = "ml" + std::to_string(n) + "-" + std::to_string(a.peer_id());
  net_.add_veth(a.ns(), if_a, b.ns(), if_b);
  net_.add_address(a.ns(), if_a, subnet + "1/24");
  net_.add_address(b.ns(), if_b, subnet + "2/24");
  links_.push_back({&a, &b, {subnet + "1", subnet + "2", if_a, if_b}});
  return links_.back().link;
}

std::uint32_t MeshLab::connect(MeshNode& a, MeshNode& b, Transport transport) {
  std::optional<std::string> b_ip;
  for (const auto& l : links_) {
    if (l.a == &a && l.b == &b) b_ip = l.link.b_ip;
    if (l.a == &b && l.b == &a) b_ip = l.link.a_ip;
  }
  if (!b_ip) b_ip = link(a, b).b_ip;
  const std::string url = std::string(transport == Transport::udp ? "udp" : "tcp") + "://" + *b_ip + ":" +
                          std::to_string(b.options().listen_port);
  auto dialled = a.dial(url);
  if (!dialled) throw TestSetupError("dial " + url + ": " + dialled.error().message());
  return *dialled;
}

void MeshLab::add_route(MeshNode& from, MeshNode& to, MeshNode* via) {
  auto addr = asio::ip::make_address_v4(to.virtual_ip());
  from.static_route().set_ipv4_owner(addr, to.peer_id());
  from.static_route().set_next_hop(to.peer_id(), via ? via->peer_id() : to.peer_id());
  // The route's record of `to`, as a routing algorithm would give it: a member of this network (not a public
  // node of another), so that RPC towards it takes the network cipher also when it is not directly connected.
  peer_rpc::RoutePeerInfo info;
  info.set_peer_id(to.peer_id());
  info.mutable_feature_flag()->set_is_public_server(false);
  // Under secure mode the relay handshake towards a peer behind a next hop checks its key against this record.
  info.set_noise_static_pubkey(to.noise_public_key());
  from.static_route().set_peer_info(std::move(info));
}

}  // namespace tarnwick::mesh_lab
