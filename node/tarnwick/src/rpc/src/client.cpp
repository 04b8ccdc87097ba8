#include "tarnwick/rpc/client.hpp"

#include <random>

#include "packet_queue.hpp"
#include "tarnwick/rpc/body_writer.hpp"
#include "tarnwick/rpc/compressor.hpp"
#include "tarnwick/rpc/packet.hpp"
#include "tarnwick/tunnel/ring.hpp"
#include "velmora/async/select.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::rpc {

using velmora::log::Level;

namespace {

constexpr std::string_view kTarget = "tarnwick::proto::rpc_impl::client";
using stats::LabelSet;
using stats::LabelType;
using stats::MetricName;

std::atomic<std::int64_t>& transaction_counter() {
  static std::atomic<std::int64_t> counter = [] {
    std::random_device rd;
    std::uint64_t v = (std::uint64_t(rd()) << 32) ^ rd();
    return static_cast<std::int64_t>(v);
  }();
  return counter;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Removes the call's entry (and its deadline) however the call ends, also when the calling coroutine is destroyed.
struct RemoveInflightOnExit {
  RpcClientShared& shared;
  InflightRequestKey key;
  std::optional<DeadlineSweeper<InflightRequestKey>::Handle> deadline;
  ~RemoveInflightOnExit() {
    if (deadline) shared.deadlines.remove(*deadline);
    rpc_client_remove_inflight(shared, key);
  }
};

// The receive step of the client: hands a reply piece to the merger of its call, and a whole reply to the call.
class ClientIntake final : public PacketIntake {
 public:
  explicit ClientIntake(std::shared_ptr<RpcClientShared> shared) : shared_(std::move(shared)) {}

 protected:
  void take(tunnel::ZCPacket packet, Resume resume) override {
    auto decoded = decode_received_rpc_packet(std::move(packet));
    if (!decoded) {
      velmora::log::event(Level::Error, kTarget, "Failed to decode packet", {{"err", decoded.error()}});
      return;
    }
    ReceivedPacket received = std::move(decoded).value();
    const RpcPacketView& piece = received->view();
    if (piece.is_request) {
      velmora::log::event(Level::Warn, kTarget, "Received non-response packet",
                          {{"packet", rpc_packet_log_text(received->message())}});
      return;
    }
    InflightRequestKey key{piece.to_peer, piece.from_peer, piece.transaction_id};
    std::string packet_text =
        velmora::log::level_enabled(Level::Trace) ? rpc_packet_log_text(received->message()) : std::string();
    // The whole reply and its call's sender, taken out under the table's lock and handed over after it.
    std::optional<velmora::async::OneshotSender<RpcReply>> sender;
    ReceivedPacket whole;
    bool found = shared_->inflight_requests.update(key, [&](InflightRequest& entry) {
      if (!packet_text.empty()) {
        velmora::log::event(Level::Trace, kTarget, "Received response packet",
                            {{"packet", packet_text}});
      }
      // A reply in one piece goes to its call where it was decoded; pieces are merged.
      const auto failed = [](const RpcError& e) {
        velmora::log::event(Level::Error, kTarget, "Failed to feed packet to merger", {{"err", debug_string(e)}});
      };
      // A call's merger is its own and never swept: its stamp needs no precise time.
      auto at_once = entry.merger.take_whole(*received, shared_->clock->coarse_now());
      if (!at_once) return failed(at_once.error());
      if (*at_once) {
        whole = std::move(received);
      } else {
        auto fed = entry.merger.feed(received->message());
        if (!fed) return failed(fed.error());
        if (!*fed) return;
        whole = received_copy_of(std::move(**fed));
      }
      // A call answered already (a duplicate, or its time-out came first) refuses what comes after.
      sender.swap(entry.sender);
    });
    if (sender) {
      // No lock is held here: a call resumed in place may end at once and remove its entry.
      if (resume == Resume::kInPlace) {
        (void)sender->send_in_place(RpcReply(std::move(whole)));
      } else {
        (void)sender->send(RpcReply(std::move(whole)));
      }
      return;
    }
    if (!found) {
      std::string table;
      shared_->inflight_requests.for_each([&table](const InflightRequestKey& k, const InflightRequest& entry) {
        table += (table.empty() ? "" : ", ") + debug_string(k) + ": " + debug_string(entry);
      });
      velmora::log::event(Level::Warn, kTarget, "No inflight request found for key",
                          {{"key", debug_string(key)}, {"inflight_requests", "{" + table + "}"}});
    }
  }

 private:
  std::shared_ptr<RpcClientShared> shared_;
};

// What a call's wait on its reply slot gives: the reply (or the time-out the sweeper handed it), or the shutdown
// error when the slot was dropped unfilled.
RpcReply reply_or_shutdown(velmora::Result<RpcReply, velmora::async::RecvError> received) {
  if (!received) return velmora::err(tunnel_rpc_error(tunnel::shutdown_error()));
  return std::move(received).value();
}

// The request's pieces: the descriptor and the encoded request, compressed when the destination announced zstd.
// A plain function, so that its messages live on the stack rather than in every call's coroutine frame.
velmora::Result<RpcPieces, RpcError> encode_request(
    const std::string& domain_name, const std::string& service_name, std::uint8_t method_index,
    const BaseController& controller, std::string request, std::uint32_t from_peer_id, std::uint32_t to_peer_id,
    std::int64_t transaction_id, RpcClientShared& shared) {
  // The thread's own descriptor, refilled on every call: its texts keep their storage, so a call allocates none of
  // it again. Nothing here suspends, so no other call on this thread can be using it meanwhile.
  thread_local ::common::RpcDescriptor descriptor;
  // A handle's calls mostly name the same service: texts already in place are not written again.
  if (descriptor.domain_name() != domain_name) descriptor.set_domain_name(domain_name);
  if (descriptor.proto_name() != service_name) descriptor.set_proto_name(service_name);
  if (descriptor.service_name() != service_name) descriptor.set_service_name(service_name);
  descriptor.set_method_index(method_index);

  auto raw = controller.get_raw_input();
  // The encoded request and its zstd frame go into the thread's own buffers, whose room is kept: both are copied
  // into the pieces at once. The request's bytes are copied once, into the encoded request.
  thread_local std::string encoded;
  thread_local std::string frame;
  write_rpc_request(encoded, raw ? std::string_view(*raw) : std::string_view(request), controller.timeout_ms);

  // A destination that announced nothing (or an algorithm other than zstd) gets the request uncompressed.
  int accepted = ::common::Invalid;
  // Read in place: a copy of the entry would copy its compression info message.
  (void)shared.peer_infos.update(to_peer_id,
                                 [&accepted](const PeerRpcInfo& info) { accepted = info.compression_info.accepted_algo(); });
  auto compressed = compress_rpc_body_into(encoded, accepted, frame);
  if (!compressed) return velmora::err(execution_error(compressed.error()));
  auto packets = build_rpc_packets(from_peer_id, to_peer_id, descriptor, transaction_id, true, compressed->bytes,
                                   controller.trace_id, compressed->announcement());
  trim_scratch(encoded);
  trim_scratch(frame);
  return packets;
}

// The call's answer from its merged reply, counted when a statistics manager counts the call.
velmora::Result<std::string, RpcError> decode_reply(const RpcPacketView& reply, BaseController& controller,
                                                    stats::StatsManager* stats, const LabelSet& labels,
                                                    std::chrono::steady_clock::time_point start) {
  // The thread's own buffer for a decompressed body, read at once (nothing here suspends).
  thread_local std::string decompressed;
  auto body = uncompressed_rpc_body_view(reply, decompressed);
  if (!body) return velmora::err(execution_error(body.error()));

  // The thread's own message (see encode_request): parsing into it reuses its storage.
  thread_local ::common::RpcResponse response;
  const bool parsed = response.ParseFromArray(body->data(), static_cast<int>(body->size()));
  trim_scratch(decompressed);
  if (!parsed) return velmora::err(RpcError::decode("failed to decode RpcResponse"));
  if (!response.has_error()) {
    // Copied for a caller that keeps a copy of the controller to read it; no one else could see it.
    if (controller.shares_state()) controller.set_raw_output(response.response());
    if (stats) {
      auto done = labels.clone().with_label_type(LabelType::status("success"));
      stats->get_counter(MetricName::PeerRpcClientRx, done.clone()).inc();
      stats->get_counter(MetricName::PeerRpcDurationMs, std::move(done)).add(elapsed_ms(start));
    }
    return std::move(*response.mutable_response());
  }
  if (stats) {
    auto failed = labels.clone()
                      .with_label_type(LabelType::error_type(debug_error_kind(response.error())))
                      .with_label_type(LabelType::status("error"));
    stats->get_counter(MetricName::PeerRpcErrors, failed.clone()).inc();
    stats->get_counter(MetricName::PeerRpcDurationMs, std::move(failed)).add(elapsed_ms(start));
  }
  return velmora::err(from_wire_error(response.error()));
}

// Queues one piece without waiting; false (the piece given back) when the queue is full or shut.
bool queue_now(velmora::async::Sender<tunnel::ZCPacket>& queue, tunnel::ZCPacket& piece) {
  auto r = queue.try_send(std::move(piece));
  if (r) return true;
  piece = std::move(r.error().item);
  return false;
}

// Takes the call's reply (or the end of its slot) into `merged` when it is there; false while it is still to come.
bool take_reply(velmora::async::OneshotReceiver<RpcReply>& reply_rx, std::optional<RpcReply>& merged) {
  auto got = reply_rx.try_recv();
  if (!got && got.error().code == velmora::async::RecvErrc::empty) return false;
  merged.emplace(reply_or_shutdown(std::move(got)));
  return true;
}

// The call's answer from its merged reply (or its error): the destination's announced compression refreshed, the
// reply decoded and counted.
velmora::Result<std::string, RpcError> finish_call(RpcReply merged, RpcClientShared& shared, std::uint32_t to_peer_id,
                                                   BaseController& controller, stats::StatsManager* stats,
                                                   const LabelSet& labels,
                                                   std::chrono::steady_clock::time_point start) {
  if (!merged) return velmora::err(std::move(merged).error());
  const ReceivedPacket received = std::move(merged).value();
  const RpcPacketView& reply = received->view();
  if (reply.compression_info) {
    // The destination's entry is refreshed in place; only its first reply makes one. Its stamp is read against two
    // minutes.
    const auto now = shared.clock->coarse_now();
    const auto refresh = [&](PeerRpcInfo& info) {
      info.last_update = now;
      info.compression_info.set_algo(static_cast<::common::CompressionAlgoPb>(reply.compression_info->algo));
      info.compression_info.set_accepted_algo(
          static_cast<::common::CompressionAlgoPb>(reply.compression_info->accepted_algo));
    };
    if (!shared.peer_infos.update(to_peer_id, refresh)) {
      PeerRpcInfo info{to_peer_id, now, {}};
      refresh(info);
      shared.peer_infos.insert(to_peer_id, std::move(info));
    }
  }
  return decode_reply(reply, controller, stats, labels, start);
}

}  // namespace

std::string debug_string(const InflightRequestKey& key) {
  return "InflightRequestKey { from_peer_id: " + std::to_string(key.from_peer_id) +
         ", to_peer_id: " + std::to_string(key.to_peer_id) +
         ", transaction_id: " + std::to_string(key.transaction_id) + " }";
}

std::string debug_string(const InflightRequest& entry) {
  // An entry whose sender was taken has had its answer: it refuses what comes after, as a closed channel does.
  const bool closed = !entry.sender || entry.sender->is_closed();
  const auto since = entry.start_time.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return std::string("InflightRequest { sender: OneshotSender { closed: ") + (closed ? "true" : "false") +
         " }, start_time: Instant { tv_sec: " + std::to_string(secs.count()) +
         ", tv_nsec: " + std::to_string(nanos.count()) + " } }";
}

void rpc_client_remove_inflight(RpcClientShared& shared, const InflightRequestKey& key) {
  shared.inflight_requests.remove(key);
}

std::int64_t take_transaction_id(std::atomic<std::int64_t>& counter) {
  // An atomic add on a signed integer wraps: ids stay unique until the counter comes round.
  return counter.fetch_add(1, std::memory_order_relaxed);
}

std::int64_t next_rpc_transaction_id() { return take_transaction_id(transaction_counter()); }

// Both forms are plain calls that start the same coroutine, whose frame owns the names: no coroutine of the
// one form awaiting the other's.
proto::RpcTask<std::string> ScopedRpcClient::call(BaseController controller, std::string service_name,
                                                  std::string method_name, std::uint8_t method_index,
                                                  std::string request) {
  return call_named(std::move(controller), std::move(service_name), std::move(method_name), method_index,
                    std::move(request));
}

proto::RpcTask<std::string> ScopedRpcClient::call(BaseController controller, proto::RpcCallTarget target,
                                                  std::string request) {
  return call_named(std::move(controller), std::string(target.service_name), std::string(target.method_name),
                    target.method_index, std::move(request));
}

proto::RpcTask<std::string> ScopedRpcClient::call_named(BaseController controller, const std::string service_name,
                                                        const std::string method_name,
                                                        const std::uint8_t method_index, std::string request) {
  const auto start = std::chrono::steady_clock::now();
  const std::int64_t transaction_id = next_rpc_transaction_id();
  // Two variables, not a structured binding: the exchange below captures the receiver, which clang 14 refuses for
  // bindings.
  auto reply_channel = velmora::async::oneshot<RpcReply>();
  auto& reply_tx = reply_channel.first;
  auto& reply_rx = reply_channel.second;

  InflightRequestKey key{from_peer_id_, to_peer_id_, transaction_id};
  shared_->inflight_requests.insert(key, InflightRequest{PacketMerger(start), start, std::move(reply_tx)});
  RemoveInflightOnExit cleanup{*shared_, key, std::nullopt};
  auto stats = shared_->stats_manager;
  // The labels are five texts: built only when a statistics manager counts the call.
  LabelSet labels;
  if (stats) {
    labels = LabelSet()
                 .with_label_type(LabelType::network_name(domain_name_))
                 .with_label_type(LabelType::src_peer_id(from_peer_id_))
                 .with_label_type(LabelType::dst_peer_id(to_peer_id_))
                 .with_label_type(LabelType::service_name(service_name))
                 .with_label_type(LabelType::method_name(method_name));
    stats->get_counter(MetricName::PeerRpcClientTx, labels.clone()).inc();
  }

  auto built = encode_request(domain_name_, service_name, method_index, controller, std::move(request),
                              from_peer_id_, to_peer_id_, transaction_id, *shared_);
  if (!built) co_return velmora::err(std::move(built).error());
  auto& packets = *built;

  // Every way below sets it; no error is built ahead for a call that gets its reply. The steps around each wait are
  // plain calls and the wait for room is awaited in one place, so that the call's frame stays small enough for
  // Asio to reuse it call after call.
  std::optional<RpcReply> merged;
  // Where the pieces that could not be handed over at once start, and the time they may wait for room.
  std::size_t queued = 0;
  std::optional<velmora::async::Duration> limit;
  if (controller.timeout_ms < 0) {
    // A negative time-out, widened with its sign and read as unsigned, is a deadline that never comes.
  } else if (direct_ && shared_->deadlines.running()) {
    // The sweeper keeps the time-out; the pieces are queued at once while the queue has room for them.
    const auto deadline = shared_->clock->now() + std::chrono::milliseconds(controller.timeout_ms);
    cleanup.deadline = shared_->deadlines.add(deadline, key);
    for (; queued < packets.size(); ++queued) {
      if (const Outlets* outlets = queue_ ? queue_->outlet_now() : nullptr) {
        // Plain statements around co_await: g++ 12 miscompiles a co_await inside a conditional expression.
        bool taken = false;
        if (outlets->immediate) {
          taken = outlets->immediate(packets[queued]);
        } else {
          taken = co_await outlets->outlet(packets[queued]);
        }
        if (taken) continue;
      }
      if (!queue_now(*direct_, packets[queued])) break;
    }
    if (queued == packets.size()) {
      // The reply is waited for by the slot's frame-less wait, then taken by a plain call; a call cancelled at the
      // moment its reply came gives up, as a waiting recv() would.
      for (;;) {
        if (take_reply(reply_rx, merged)) break;
        co_await reply_rx.wait_ready();
        const auto woken = co_await boost::asio::this_coro::cancellation_state;
        if (woken.cancelled() != boost::asio::cancellation_type::none) {
          throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
      }
    } else {
      // A full (or shut) queue: the rest waits for room under the time left, as a call always did.
      limit = deadline - shared_->clock->now();
    }
  } else {
    limit = std::chrono::milliseconds(controller.timeout_ms);
  }
  if (!merged) merged = co_await send_and_wait(packets, queued, reply_rx, limit);
  co_return finish_call(std::move(*merged), *shared_, to_peer_id_, controller, stats.get(), labels, start);
}

boost::asio::awaitable<RpcReply> ScopedRpcClient::send_and_wait(RpcPieces& packets,
                                                                std::size_t first,
                                                                velmora::async::OneshotReceiver<RpcReply>& reply_rx,
                                                                std::optional<velmora::async::Duration> limit) {
  auto exchange = [&]() -> boost::asio::awaitable<RpcReply> {
    for (std::size_t i = first; i < packets.size(); ++i) {
      auto sent = co_await sender_.send(std::move(packets[i]));
      if (!sent) co_return velmora::err(tunnel_rpc_error(sent.error()));
    }
    co_return reply_or_shutdown(co_await reply_rx.recv());
  };
  if (!limit) co_return co_await exchange();
  auto limited = co_await velmora::async::timeout(*shared_->clock, *limit, exchange());
  if (!limited) co_return velmora::err(timeout_rpc_error());
  co_return std::move(limited).value();
}

RpcClient::RpcClient(boost::asio::any_io_executor ex, velmora::async::Clock& clock)
    : ex_(ex), shared_(std::make_shared<RpcClientShared>()), tasks_(ex) {
  shared_->clock = &clock;
  requests_ = std::make_shared<detail::PacketQueue>();
  replies_ = std::make_shared<detail::PacketQueue>();
  intake_ = std::make_shared<ClientIntake>(shared_);
}

RpcClient::~RpcClient() {
  intake_->shut();
  tasks_.cancel_all();
  // As the transport's queues go: queued requests never reach it, its reading ends, and its replies are refused.
  requests_->shut();
  replies_->shut();
}

void RpcClient::start() {
  auto shared = shared_;
  // Peer-table expiry: every 30 s forget destinations whose last announcement is 120 s or more old.
  tasks_.spawn(
      [](std::shared_ptr<RpcClientShared> s) -> boost::asio::awaitable<void> {
        for (;;) {
          co_await s->clock->sleep_for(std::chrono::seconds(30));
          auto now = s->clock->now();
          s->peer_infos.retain([now](const std::uint32_t&, PeerRpcInfo& info) {
            return !info.last_update || now - *info.last_update < std::chrono::seconds(120);
          });
          s->peer_infos.shrink();
        }
      }(shared),
      "rpc client peer expiry");
  tasks_.spawn(
      [](std::shared_ptr<RpcClientShared> s) -> boost::asio::awaitable<void> {
        co_await s->deadlines.run(*s->clock, [&s](const InflightRequestKey& key) {
          s->inflight_requests.update(key, [](InflightRequest& entry) {
            if (entry.sender) (void)entry.sender->send(RpcReply(velmora::err(timeout_rpc_error())));
          });
        });
      }(shared),
      "rpc client deadline sweeper");
  shared->deadlines.mark_running();

  tunnel::StreamPtr stream;
  {
    std::lock_guard lock(tunnels_mutex_);
    stream = replies_->take_stream(replies_);
  }
  tasks_.spawn(
      [](std::shared_ptr<PacketIntake> intake, tunnel::StreamPtr replies) -> boost::asio::awaitable<void> {
        while (auto item = co_await replies->next()) {
          if (!*item) {
            velmora::log::event(Level::Error, kTarget, "Failed to receive packet",
                                {{"err", tunnel::debug_string(item->error())}});
            continue;
          }
          if (!intake->deliver(std::move(*item).value())) co_return;
        }
      }(intake_, std::move(stream)),
      "rpc client receive loop");
}

tunnel::MpscTunnelSender RpcClient::transport_sink() {
  std::lock_guard lock(tunnels_mutex_);
  return replies_->sink();
}

std::shared_ptr<PacketIntake> RpcClient::transport_intake() { return intake_; }

void RpcClient::set_transport_outlet(TransportOutlet outlet, ImmediateOutlet immediate) {
  requests_->set_outlet(std::move(outlet), std::move(immediate));
}

tunnel::StreamPtr RpcClient::transport_stream() {
  std::lock_guard lock(tunnels_mutex_);
  return requests_->take_stream(requests_);
}

ScopedRpcClient RpcClient::scoped(std::uint32_t from_peer_id, std::uint32_t to_peer_id, std::string domain_name) {
  std::lock_guard lock(tunnels_mutex_);
  return ScopedRpcClient(std::move(domain_name), requests_->sink(), requests_->direct_sink(), shared_, from_peer_id,
                         to_peer_id, requests_);
}

}  // namespace tarnwick::rpc
