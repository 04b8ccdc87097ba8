#include "tarnwick/rpc/server.hpp"

#include "packet_queue.hpp"
#include "tarnwick/proto/wire.hpp"
#include "tarnwick/rpc/body_writer.hpp"
#include "tarnwick/rpc/compressor.hpp"
#include "tarnwick/rpc/packet.hpp"
#include "tarnwick/tunnel/ring.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/async/select.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::rpc {

using velmora::log::Level;

namespace {

constexpr std::string_view kTarget = "tarnwick::proto::rpc_impl::server";
using stats::LabelSet;
using stats::LabelType;
using stats::MetricName;

template <class D>
std::uint64_t whole(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<D>(d).count());
}

// Holds one of a peer's request slots for as long as its request is served. Moves with the request into its task
// (no allocation of its own); the holder it was last moved to gives the slot back.
class RequestSlot {
 public:
  RequestSlot(std::shared_ptr<RpcServerShared> s, std::uint32_t p) : shared_(std::move(s)), peer_(p) {}
  RequestSlot(RequestSlot&& other) noexcept : shared_(std::move(other.shared_)), peer_(other.peer_) {}
  RequestSlot(const RequestSlot&) = delete;
  RequestSlot& operator=(const RequestSlot&) = delete;
  RequestSlot& operator=(RequestSlot&&) = delete;
  ~RequestSlot() {
    if (!shared_) return;
    std::lock_guard lock(shared_->per_peer_mutex);
    // A count that reaches zero stays until the periodic sweep, so that a peer's steady calls do not add and
    // remove its entry on every request.
    auto it = shared_->requests_per_peer.find(peer_);
    if (it != shared_->requests_per_peer.end() && it->second > 0) --it->second;
  }

 private:
  std::shared_ptr<RpcServerShared> shared_;
  std::uint32_t peer_;
};

void release_merger_slot(RpcServerShared& s, std::uint32_t peer) {
  std::lock_guard lock(s.per_peer_mutex);
  auto it = s.mergers_per_peer.find(peer);
  if (it != s.mergers_per_peer.end() && it->second > 0) --it->second;
}

// Forgets the peers that have no request in reassembly or in service.
void drop_idle_peer_counts(RpcServerShared& s) {
  std::lock_guard lock(s.per_peer_mutex);
  std::erase_if(s.mergers_per_peer, [](const auto& entry) { return entry.second == 0; });
  std::erase_if(s.requests_per_peer, [](const auto& entry) { return entry.second == 0; });
}

std::optional<ServiceServerPtr> lookup_service(const ServiceRegistry& registry, const RpcDescriptorView& d) {
  return registry.lookup(d.domain_name, d.service_name, d.proto_name);
}

// Takes a request's deadline out of the sweeper however the request ends.
struct LeaveDeadlines {
  DeadlineSweeper<std::shared_ptr<ServedRequest>>& deadlines;
  DeadlineSweeper<std::shared_ptr<ServedRequest>>::Handle handle;
  ~LeaveDeadlines() { deadlines.remove(handle); }
};

// What a request carries besides its packet's envelope: the request bytes and their time-out.
struct RequestBody {
  std::string request;
  std::int32_t timeout_ms = 0;
};

// Reads the RpcRequest in a whole request packet. A plain function, so that the message lives on the thread
// rather than in every request's coroutine frame.
velmora::Result<RequestBody, RpcError> read_request(const RpcPacketView& packet) {
  // The thread's own buffer for a decompressed body, read at once (nothing here suspends).
  thread_local std::string decompressed;
  auto body = uncompressed_rpc_body_view(packet, decompressed);
  if (!body) return velmora::err(execution_error(body.error()));
  // The thread's own message, refilled by every request: its storage is kept. Nothing here suspends.
  thread_local ::common::RpcRequest request;
  const bool parsed = request.ParseFromArray(body->data(), static_cast<int>(body->size()));
  trim_scratch(decompressed);
  if (!parsed) return velmora::err(RpcError::decode("failed to decode RpcRequest"));
  return RequestBody{std::move(*request.mutable_request()), request.timeout_ms()};
}

// A request ready for its service: the handler, the controller it sees, and what it is called with.
struct PreparedCall {
  ServiceServerPtr handler;
  BaseController controller;
  std::uint8_t index = 0;
  std::shared_ptr<const std::string> request;
  std::int32_t timeout_ms = 0;
};

// Everything before the service is called, as a plain function: the body read, the controller built, the service
// found. A request that cannot be served gives its error.
velmora::Result<PreparedCall, RpcError> prepare_call(const RpcPacketView& packet, RpcServerShared& shared,
                                                     std::shared_ptr<const ::common::TunnelInfo> tunnel_info) {
  auto request = read_request(packet);
  if (!request) return velmora::err(std::move(request).error());

  PreparedCall call;
  // One copy of the request bytes serves as the controller's raw input and as what the service decodes.
  call.request = std::make_shared<const std::string>(std::move(request->request));
  call.controller.set_raw_input(call.request);
  call.controller.tunnel_info = std::move(tunnel_info);
  call.controller.from_peer_id = packet.from_peer;

  const RpcDescriptorView& d = *packet.descriptor;
  auto handler = lookup_service(*shared.registry, d);
  if (!handler) {
    return velmora::err(RpcError::invalid_service_key(std::string(d.service_name), std::string(d.proto_name)));
  }
  call.handler = std::move(*handler);
  call.index = static_cast<std::uint8_t>(d.method_index & 0xff);
  // A negative time-out would mean "never" on the wire; a remote peer must not pin a task that way.
  call.timeout_ms = request->timeout_ms < 0 ? kDefaultTimeoutMs : request->timeout_ms;
  return call;
}

// The reply's pieces for a served request, counted when a statistics manager counts the request; none when the
// reply cannot be compressed, or when it answers a request naming no registered service and does not go in one
// piece. A plain function, so that its messages live on the stack rather than in every request's coroutine frame.
std::optional<RpcPieces> encode_reply(const RpcPacketView& packet, RpcBytes result, bool names_registered_service,
                                      stats::StatsManager* stats, const LabelSet& labels,
                                      std::chrono::steady_clock::time_point start) {
  // The encoded reply and its zstd frame go into the thread's own buffers (see the client's encode_request).
  thread_local std::string encoded;
  thread_local std::string frame;
  if (result) {
    if (stats) {
      auto done = labels.clone().with_label_type(LabelType::status("success"));
      stats->get_counter(MetricName::PeerRpcServerTx, done.clone()).inc();
      stats->get_counter(MetricName::PeerRpcDurationMs, std::move(done)).add(whole<std::chrono::milliseconds>(start));
    }
    // Written straight into the buffer: the reply's bytes are copied once.
    write_rpc_response(encoded, result.value(), whole<std::chrono::microseconds>(start));
    // The answer's bytes are copied: their buffer serves the next answer this thread encodes.
    proto::give_back_encoded(std::move(result.value()));
  } else {
    if (stats) {
      auto failed = labels.clone().with_label_type(LabelType::status("error"));
      stats->get_counter(MetricName::PeerRpcErrors, failed.clone()).inc();
      stats->get_counter(MetricName::PeerRpcDurationMs, std::move(failed)).add(whole<std::chrono::milliseconds>(start));
    }
    // The thread's own message, refilled by every failed request (see read_request).
    thread_local ::common::RpcResponse response;
    response.Clear();
    *response.mutable_error() = to_wire_error(result.error());
    response.set_runtime_us(whole<std::chrono::microseconds>(start));
    response.SerializeToString(&encoded);
  }

  // A request without compression info (or accepting anything but zstd) gets its reply uncompressed.
  int accepted = packet.compression_info ? packet.compression_info->accepted_algo : ::common::Invalid;
  auto compressed = compress_rpc_body_into(encoded, accepted, frame);
  if (!compressed) {
    velmora::log::event(Level::Error, kTarget, "Failed to compress response", {{"err", compressed.error().message()}});
    return std::nullopt;
  }
  // The thread's own descriptor, refilled from the request's (see read_request).
  thread_local ::common::RpcDescriptor descriptor;
  fill_descriptor(*packet.descriptor, descriptor);
  // A reply's envelope repeats the request's descriptor, on every piece when it goes uncompressed, and the error
  // for an unknown service repeats its name: a sender naming a service of some 1240 bytes got 1251 pieces (1.6 MB)
  // and as many warnings for a request of 1.3 KB, sent to whichever peer the request named as its sender. A
  // request naming nothing this server serves therefore gets its reply only when that reply takes one piece.
  const auto announced = compressed->announcement();
  if (!names_registered_service &&
      !goes_in_one_piece(packet.to_peer, packet.from_peer, descriptor, packet.transaction_id, false,
                         compressed->bytes.size(), packet.trace_id, announced)) {
    velmora::log::event(Level::Warn, kTarget, "rpc reply to a request naming no registered service takes more "
                                              "than one piece, not sent",
                        {{"from_peer", std::to_string(packet.from_peer)},
                         {"descriptor_len", std::to_string(descriptor.ByteSizeLong())}});
    trim_scratch(encoded);
    trim_scratch(frame);
    return std::nullopt;
  }
  auto packets = build_rpc_packets(packet.to_peer, packet.from_peer, descriptor, packet.transaction_id, false,
                                   compressed->bytes, packet.trace_id, announced);
  trim_scratch(encoded);
  trim_scratch(frame);
  return packets;
}

// What a request task serves with: the same for every request of one server, held by the task that serves them.
struct ServingContext {
  tunnel::MpscTunnelSender sender;
  std::shared_ptr<detail::PacketQueue> queue;
  std::shared_ptr<RpcServerShared> shared;
  std::shared_ptr<const ::common::TunnelInfo> tunnel_info;
};


// A whole request on its way to the task that serves it.
struct ServeJob {
  ReceivedPacket request;
  std::optional<RequestSlot> slot;
  std::shared_ptr<ServedRequest> served;
};

// A request task between two requests: where the next one is handed to it, and what cancels it.
struct RequestWorker {
  velmora::async::Sender<ServeJob> jobs;
  // Set once the task is spawned (under the pool's lock): until then the worker is not handed out.
  std::optional<velmora::async::TaskCanceller> canceller;
};

// Request tasks waiting for their next request. Starting a task costs coroutine frames, a control block and two
// turns of the executor's queue; a task that answered its request waits here for the next one instead of ending,
// so requests that keep coming are served by a few tasks that take turns. Each request still runs in a task of its
// own for as long as it is served: a request that waits leaves the pool without its task, and the next request
// takes another one (or starts a new one).
class WorkerPool {
 public:
  struct Idle {
    std::shared_ptr<RequestWorker> worker;
    velmora::async::TaskCanceller canceller;
  };

  std::optional<Idle> take() {
    std::lock_guard lock(mutex_);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (!(*it)->canceller) continue;
      velmora::async::TaskCanceller canceller = *(*it)->canceller;
      Idle found{std::move(*it), std::move(canceller)};
      idle_.erase(std::next(it).base());
      return found;
    }
    return std::nullopt;
  }
  // False when enough tasks wait already: the caller's task ends.
  bool give_back(const std::shared_ptr<RequestWorker>& worker) {
    std::lock_guard lock(mutex_);
    if (idle_.size() >= kIdleWorkers) return false;
    idle_.push_back(worker);
    return true;
  }
  void set_canceller(RequestWorker& worker, velmora::async::TaskCanceller canceller) {
    std::lock_guard lock(mutex_);
    worker.canceller = std::move(canceller);
  }

 private:
  // As many as requests that usually overlap: a burst does not keep its peak of waiting tasks.
  static constexpr std::size_t kIdleWorkers = 4;
  std::mutex mutex_;
  std::vector<std::shared_ptr<RequestWorker>> idle_;
};

// A request task: serves `first`, then each request the pool hands it, until it is not wanted back. A task whose
// request was cut short at its deadline has used up its cancellation, and a cancelled one is ending: neither goes
// back.
boost::asio::awaitable<void> serve_requests(ServeJob first, velmora::async::Receiver<ServeJob> jobs,
                                            std::shared_ptr<RequestWorker> self, std::shared_ptr<WorkerPool> pool,
                                            ServingContext context) {
  std::optional<ServeJob> job(std::move(first));
  for (;;) {
    std::shared_ptr<ServedRequest> served = job->served;
    // The request is served in this task's own frame: a coroutine per request took a frame too large for Asio's
    // cache of frames, an allocation and a free every time.
    {
      ReceivedPacket request = std::move(job->request);
      std::optional<RequestSlot> slot = std::move(job->slot);
      tunnel::MpscTunnelSender& sender = context.sender;
      detail::PacketQueue* queue = context.queue.get();
      RpcServerShared* shared = context.shared.get();
      const RpcPacketView& packet = request->view();
      const RpcDescriptorView& descriptor = *packet.descriptor;
      auto stats = shared->stats_manager;
      // The labels (and the method name look-up they need) only when a statistics manager counts the request.
      LabelSet labels;
      if (stats) {
        std::string method_name = "<Nil>";
        if (auto handler = lookup_service(*shared->registry, descriptor)) {
          auto name = (*handler)->method_name(static_cast<std::uint8_t>(descriptor.method_index & 0xff));
          if (name) method_name = std::string(name.value());
        }
        labels = LabelSet()
                     .with_label_type(LabelType::network_name(std::string(descriptor.domain_name)))
                     .with_label_type(LabelType::src_peer_id(packet.from_peer))
                     .with_label_type(LabelType::dst_peer_id(packet.to_peer))
                     .with_label_type(LabelType::service_name(std::string(descriptor.service_name)))
                     .with_label_type(LabelType::method_name(method_name));
        stats->get_counter(MetricName::PeerRpcServerRx, labels.clone()).inc();
      }

      const auto start = std::chrono::steady_clock::now();
      // Plain statements around co_await: g++ 12 miscompiles a co_await inside a conditional expression.
      std::optional<RpcBytes> result;
      if (slot) {
        // The service is awaited here, in the request's own task, rather than in a coroutine of its own.
        auto call = prepare_call(packet, *shared, context.tunnel_info);
        if (!call) {
          result = velmora::err(std::move(call).error());
        } else if (!served) {
          auto limited = co_await velmora::async::timeout(
              *shared->clock, std::chrono::milliseconds(call->timeout_ms),
              call->handler->call(std::move(call->controller), call->index, std::move(call->request)));
          if (limited) {
            result = std::move(limited).value();
          } else {
            result = velmora::err(timeout_rpc_error());
          }
        } else {
          // The sweeper keeps the time limit: at the deadline it cancels this task. What the handler gives back is
          // the answer even then (as a race against a timer would have it); only a handler cut short answers with
          // the time-out.
          LeaveDeadlines leave{shared->deadlines,
                               shared->deadlines.add(
                                   shared->clock->now() + std::chrono::milliseconds(call->timeout_ms),
                                   served)};
          try {
            auto op = call->handler->call(std::move(call->controller), call->index, std::move(call->request));
            result = co_await std::move(op);
          } catch (...) {
            if (!served->timed_out.load()) throw;
          }
          // The cancellation was meant for the handler alone: the answer still goes out.
          if (served->timed_out.load()) co_await boost::asio::this_coro::reset_cancellation_state();
          if (!result) result = velmora::err(timeout_rpc_error());
        }
      }
      slot.reset();
      if (!result) result = velmora::err(RpcError::execution("too many concurrent requests"));
      // A reply that carries the service's answer had a service to give it.
      const bool registered = result->has_value() || lookup_service(*shared->registry, descriptor).has_value();
      auto packets = encode_reply(packet, std::move(*result), registered, stats.get(), labels, start);
      // A reply that could not be encoded is not sent.
      if (packets) {
        // A request cut short at its deadline has used up its task's cancellation: its reply queues, where the
        // server's teardown still ends the wait, rather than wait on the tunnel's flush itself.
        bool outlet_open = !(served && served->timed_out.load());
        for (auto& p : *packets) {
          // Once one piece is queued, the rest follow it through the queue, in order.
          if (outlet_open) {
            const Outlets* outlets = queue->outlet_now();
            bool taken = false;
            if (outlets != nullptr && outlets->immediate) {
              taken = outlets->immediate(p);
            } else if (outlets != nullptr) {
              taken = co_await outlets->outlet(p);
            }
            if (taken) continue;
            outlet_open = false;
          }
          auto sent = co_await sender.send(std::move(p));
          if (!sent) {
            velmora::log::event(Level::Error, kTarget, "Failed to send response packet",
                                {{"err", tunnel::debug_string(sent.error())}});
          }
        }
      }
    }
    job.reset();
    if (served && served->timed_out.load()) co_return;
    served.reset();
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) co_return;
    if (!pool->give_back(self)) co_return;
    // The next request is waited for by the channel's frame-less wait, then taken by a plain call; a task
    // cancelled at the moment it was handed one ends without it, as a waiting recv() would.
    for (;;) {
      auto next = jobs.try_recv();
      if (next) {
        job.emplace(std::move(next).value());
        break;
      }
      if (next.error().code != velmora::async::RecvErrc::empty) co_return;
      co_await jobs.wait_nonempty();
      const auto woken = co_await boost::asio::this_coro::cancellation_state;
      if (woken.cancelled() != boost::asio::cancellation_type::none) co_return;
    }
  }
}

// The receive step of the server: checks and merges a request piece and, once a request is whole, starts serving
// it in a task of its own. Never waits.
class ServerIntake final : public PacketIntake {
 public:
  ServerIntake(std::shared_ptr<RpcServerShared> shared, std::shared_ptr<detail::PacketQueue> replies,
               std::weak_ptr<velmora::async::ReapedTaskSet> tasks,
               std::shared_ptr<const ::common::TunnelInfo> info)
      : shared_(std::move(shared)), replies_(replies->sink()), reply_queue_(std::move(replies)),
        tasks_(std::move(tasks)), info_(std::move(info)) {}

 protected:
  // A request has no waiting call to resume: both ways of delivery take the same step.
  void take(tunnel::ZCPacket packet, Resume) override {
    auto header = packet.peer_manager_header();
    const std::uint32_t header_from_peer_id = header ? header->from_peer_id : 0;
    auto decoded = decode_received_rpc_packet(std::move(packet));
    if (!decoded) {
      velmora::log::event(Level::Error, kTarget, "Failed to decode packet", {{"err", decoded.error()}});
      return;
    }
    ReceivedPacket received = std::move(decoded).value();
    const RpcPacketView& piece = received->view();
    if (!piece.is_request) {
      velmora::log::event(Level::Warn, kTarget, "Received non-request packet",
                          {{"packet", rpc_packet_log_text(received->message())}});
      return;
    }
    // The sender named in the body must be the one the peer layer delivered the packet from.
    if (header_from_peer_id != piece.from_peer) {
      velmora::log::event(Level::Warn, kTarget, "rpc request from_peer does not match its packet header, dropped",
                          {{"from_peer", std::to_string(piece.from_peer)},
                           {"header_from_peer_id", std::to_string(header_from_peer_id)}});
      return;
    }
    PacketMergerKey key{piece.from_peer, piece.transaction_id};
    if (velmora::log::level_enabled(Level::Trace)) {
      velmora::log::event(Level::Trace, kTarget, "Received request packet",
                          {{"key", debug_string(key)}, {"packet", rpc_packet_log_text(received->message())}});
    }
    ReceivedPacket whole;
    // The request's slot among the peer's requests in service, once it was looked at (taken, or refused).
    std::optional<RequestSlot> slot;
    bool slot_decided = false;
    const bool merging = shared_->packet_mergers.contains(key);
    if (!merging && complete_in_itself(piece)) {
      // A message in one piece needs no merger in the table: it is checked by a fresh one, as a first piece
      // would be, while the peer's reassembly slots still bound what it may send. It stays where it was decoded.
      // Its request slot is taken under the same lock (and given back should the piece not be served).
      {
        std::lock_guard lock(shared_->per_peer_mutex);
        auto it = shared_->mergers_per_peer.find(key.from_peer_id);
        if (it == shared_->mergers_per_peer.end() || it->second < kMaxMergersPerPeer) {
          take_request_slot_locked(key.from_peer_id, slot);
          slot_decided = true;
        }
      }
      if (!slot_decided) {
        velmora::log::event(Level::Warn, kTarget,
                            "too many rpc requests being reassembled for peer, piece dropped",
                            {{"from_peer", std::to_string(key.from_peer_id)}});
        return;
      }
      // Mergers' stamps are read against seconds.
      const auto now = shared_->clock->coarse_now();
      auto fed = PacketMerger(now).take_whole(*received, now);
      if (!fed) {
        velmora::log::event(Level::Error, kTarget, "Failed to feed packet to merger, " + display(fed.error()));
        return;
      }
      if (*fed) whole = std::move(received);
    }
    if (!whole && !merging) {
      std::lock_guard lock(shared_->per_peer_mutex);
      auto& count = shared_->mergers_per_peer[key.from_peer_id];
      if (count >= kMaxMergersPerPeer) {
        velmora::log::event(Level::Warn, kTarget,
                            "too many rpc requests being reassembled for peer, piece dropped",
                            {{"from_peer", std::to_string(key.from_peer_id)}});
        return;
      }
      ++count;
      shared_->packet_mergers.insert(key, PacketMerger(shared_->clock->now()));
    }
    if (!whole) {
      std::optional<::common::RpcPacket> merged;
      shared_->packet_mergers.update(key, [&](PacketMerger& merger) {
        auto fed = merger.feed(received->message(), shared_->clock->now());
        if (!fed) {
          velmora::log::event(Level::Error, kTarget, "Failed to feed packet to merger, " + display(fed.error()));
          return;
        }
        merged = std::move(fed).value();
      });
      if (!merged) return;
      if (shared_->packet_mergers.remove(key)) release_merger_slot(*shared_, key.from_peer_id);
      whole = received_copy_of(*merged);
    }
    if (!whole->view().descriptor) return;  // cannot be dispatched: no reply, nothing counted

    auto set = tasks_.lock();
    if (!set) {
      velmora::log::event(Level::Error, kTarget, "tasks is dropped");
      shut();
      return;
    }
    if (!slot_decided) {
      std::lock_guard lock(shared_->per_peer_mutex);
      take_request_slot_locked(key.from_peer_id, slot);
    }
    if (!slot) {
      velmora::log::event(Level::Warn, kTarget, "too many concurrent rpc requests from peer, refused",
                          {{"from_peer", std::to_string(key.from_peer_id)}});
    }
    auto served = shared_->deadlines.running() ? std::make_shared<ServedRequest>() : nullptr;
    ServeJob job{std::move(whole), std::move(slot), served};
    if (auto idle = pool_->take()) {
      // The canceller is in place before the request runs (it may run inside this call and enter its deadline).
      if (served) served->canceller = idle->canceller;
      auto handed = idle->worker->jobs.try_send_in_place(std::move(job));
      // Refused only when that task ended meanwhile.
      if (!handed) start_worker(*set, std::move(handed.error().item));
      return;
    }
    start_worker(*set, std::move(job));
  }

 private:
  // Serves `job` in a new request task. Its first request may run inside this call until it first waits; the task
  // is cancellable by the request's deadline once spawn returns, before anything else of this executor runs.
  void start_worker(velmora::async::ReapedTaskSet& set, ServeJob job) {
    auto [jobs, inbox] = velmora::async::channel<ServeJob>(1);
    auto worker = std::make_shared<RequestWorker>(RequestWorker{std::move(jobs), std::nullopt});
    std::shared_ptr<ServedRequest> served = job.served;
    auto canceller = set.spawn_cancellable(
        serve_requests(std::move(job), std::move(inbox), worker, pool_,
                       ServingContext{replies_, reply_queue_, shared_, info_}),
        "rpc request");
    if (served) served->canceller = canceller;
    pool_->set_canceller(*worker, std::move(canceller));
  }

  // A piece a fresh merger hands on at once as the whole message (see PacketMerger::feed).
  static bool complete_in_itself(const RpcPacketView& piece) {
    if (piece.piece_idx != 0) return false;
    if (piece.total_pieces == 0) return true;
    return piece.total_pieces == 1 && piece.descriptor.has_value();
  }
  // Under the per-peer lock: one of the peer's request slots, unless all are in service.
  void take_request_slot_locked(std::uint32_t peer, std::optional<RequestSlot>& slot) {
    auto& count = shared_->requests_per_peer[peer];
    if (count < kMaxRequestsPerPeer) {
      ++count;
      slot.emplace(shared_, peer);
    }
  }

  std::shared_ptr<RpcServerShared> shared_;
  tunnel::MpscTunnelSender replies_;
  std::shared_ptr<detail::PacketQueue> reply_queue_;
  std::weak_ptr<velmora::async::ReapedTaskSet> tasks_;
  std::shared_ptr<const ::common::TunnelInfo> info_;
  std::shared_ptr<WorkerPool> pool_ = std::make_shared<WorkerPool>();
};

}  // namespace

RpcServer::RpcServer(std::shared_ptr<ServiceRegistry> registry, boost::asio::any_io_executor ex,
                     velmora::async::Clock& clock)
    : ex_(ex), shared_(std::make_shared<RpcServerShared>()),
      tasks_(std::make_shared<velmora::async::ReapedTaskSet>(ex)) {
  shared_->registry = std::move(registry);
  shared_->clock = &clock;
  requests_ = std::make_shared<detail::PacketQueue>();
  replies_ = std::make_shared<detail::PacketQueue>();
  // Requests travel through in-process queues, not a ring pair; services still see an in-memory end's
  // description as they did, so the pair is made once for its description only.
  auto end_info = tunnel::create_ring_tunnel_pair().first->info();
  if (end_info) end_info_ = std::make_shared<const ::common::TunnelInfo>(std::move(*end_info));
  intake_ = std::make_shared<ServerIntake>(shared_, replies_, tasks_, end_info_);
}

RpcServer::~RpcServer() {
  intake_->shut();
  tasks_->cancel_all();
  // As the transport's queues go: queued packets are dropped, the reply stream ends, later requests are refused.
  requests_->shut();
  replies_->shut();
}

void RpcServer::start() {
  tunnel::StreamPtr requests;
  {
    std::lock_guard lock(tunnels_mutex_);
    requests = requests_->take_stream(requests_);
  }

  tasks_->spawn(
      [](tunnel::StreamPtr stream, std::shared_ptr<PacketIntake> intake) -> boost::asio::awaitable<void> {
        while (auto item = co_await stream->next()) {
          if (!*item) {
            velmora::log::event(Level::Error, kTarget, "Failed to receive packet",
                                {{"err", tunnel::debug_string(item->error())}});
            continue;
          }
          if (!intake->deliver(std::move(*item).value())) co_return;
        }
      }(std::move(requests), intake_),
      "rpc server receive loop");

  tasks_->spawn(
      [](std::shared_ptr<RpcServerShared> shared) -> boost::asio::awaitable<void> {
        co_await shared->deadlines.run(*shared->clock, [](const std::shared_ptr<ServedRequest>& served) {
          served->timed_out.store(true);
          served->canceller.cancel();
        });
      }(shared_),
      "rpc server deadline sweeper");
  shared_->deadlines.mark_running();

  tasks_->spawn(
      [](std::shared_ptr<RpcServerShared> shared) -> boost::asio::awaitable<void> {
        for (;;) {
          co_await shared->clock->sleep_for(std::chrono::seconds(5));
          auto now = shared->clock->now();
          std::vector<std::uint32_t> released;
          shared->packet_mergers.retain([&](const PacketMergerKey& k, PacketMerger& m) {
            auto idle = now - m.last_updated();
            bool keep = idle.count() < 0 || std::chrono::duration_cast<std::chrono::seconds>(idle).count() < 10;
            if (!keep) released.push_back(k.from_peer_id);
            return keep;
          });
          for (auto peer : released) release_merger_slot(*shared, peer);
          drop_idle_peer_counts(*shared);
          shared->packet_mergers.shrink();
        }
      }(shared_),
      "rpc server merger sweep");
}

tunnel::MpscTunnelSender RpcServer::transport_sink() {
  std::lock_guard lock(tunnels_mutex_);
  return requests_->sink();
}

std::shared_ptr<PacketIntake> RpcServer::transport_intake() { return intake_; }

void RpcServer::set_transport_outlet(TransportOutlet outlet, ImmediateOutlet immediate) {
  replies_->set_outlet(std::move(outlet), std::move(immediate));
}

tunnel::StreamPtr RpcServer::transport_stream() {
  std::lock_guard lock(tunnels_mutex_);
  return replies_->take_stream(replies_);
}

}  // namespace tarnwick::rpc
