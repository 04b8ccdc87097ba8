#pragma once
// One connection to one remote peer over one tunnel (TCP, UDP, ring or unix socket).
//
// Life: created over a tunnel (PeerConn::create) -> handshake (do_handshake_as_client / do_handshake_as_server)
// fills `info`, and for the Noise form the handshake result, the session and the remote peer id of the session
// filter -> admitted into its peer's record, which starts the receive loop and the pinger -> closed (receive loop
// ended, pinger gave up, or release) -> released when its last holder drops it (which closes it first, then stops
// its tasks and releases the tunnel).
//
// Ownership: the connection is shared (its peer record's table, callers that list or send for a moment); its tasks
// hold only parts of it (the stream, the sending side, channels, counters, the close notifier), never the
// connection itself.
//
// Threads: create, the handshakes and start_* run on the instance's executor; the connection's own tasks on the
// executor given at creation (the instance's, or a connection worker's); accessors may be read from any thread
// (shared cells are atomics or under short locks).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tarnwick/acl/token_bucket.hpp"
#include "tarnwick/global_ctx/global_ctx.hpp"
#include "tarnwick/noise/noise.hpp"
#include "tarnwick/peers/handshake_messages.hpp"
#include "tarnwick/peers/packet_sender.hpp"
#include "tarnwick/peers/peer_conn_pinger.hpp"
#include "tarnwick/peers/peer_session.hpp"
#include "tarnwick/peers/session_filter.hpp"
#include "tarnwick/stats/stats_manager.hpp"
#include "tarnwick/tunnel/mpsc.hpp"
#include "tarnwick/tunnel/sample_window.hpp"
#include "tarnwick/tunnel/tunnel.hpp"
#include "velmora/async/broadcast.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/async/semaphore.hpp"
#include "velmora/async/task.hpp"
#include "velmora/net/url.hpp"

namespace tarnwick::peers {

// Tells everyone who waits that a connection has closed. Nothing is ever sent: receivers learn of the close when
// the last sending handle goes, so a pending or later receive fails with "channel closed".
class PeerConnCloseNotifier {
 public:
  explicit PeerConnCloseNotifier(PeerConnId conn_id);
  const PeerConnId& conn_id() const { return conn_id_; }
  // The first call declares the connection closed; later calls do nothing.
  void notify_closed();
  bool is_closed() const;
  // A subscription while the connection is open; none once it is closed.
  std::optional<velmora::async::BroadcastReceiver<PeerConnId>> subscribe();

 private:
  const PeerConnId conn_id_;
  mutable std::mutex mutex_;  // guards sender_
  std::optional<velmora::async::BroadcastSender<PeerConnId>> sender_;
  // Set under mutex_ as sender_ goes: a sender asks for every packet of a burst, without the lock.
  std::atomic<bool> closed_{false};
};

// Where a connection's own tasks run: on the instance's executor, or on a connection worker of its own (see
// tarnwick/common/conn_workers.hpp), whose packets then always queue into the peer manager's receive task.
enum class ConnThread : std::uint8_t { Instance, Worker };

// Called by the server handshake as soon as the client's network name is known (see do_handshake_as_server).
using ForeignNetworkHook = std::function<void(class PeerConn& conn, const std::string& network_name)>;

class PeerConn : public std::enable_shared_from_this<PeerConn> {
 public:
  // Reads the flags and the secure-mode settings, draws the connection id, splits the tunnel behind the session
  // filter and its 32-packet sending queue (whose forwarding task runs on `ex`, as do the receive loop and the
  // pinger). `thread` says whether `ex` is the instance's own executor or a worker's. Cannot fail.
  static std::shared_ptr<PeerConn> create(std::uint32_t my_peer_id, global_ctx::GlobalCtxPtr global_ctx,
                                          tunnel::TunnelPtr tunnel, std::optional<std::uint32_t> expected_peer_id,
                                          std::shared_ptr<PeerSessionStore> session_store,
                                          boost::asio::any_io_executor ex,
                                          ConnThread thread = ConnThread::Instance);
  ~PeerConn();
  PeerConn(const PeerConn&) = delete;
  PeerConn& operator=(const PeerConn&) = delete;

  const PeerConnId& conn_id() const { return conn_id_; }
  std::uint32_t my_peer_id() const { return my_peer_id_.load(); }
  // Gives the connection another own peer id; only before the handshake has produced `info`.
  void set_peer_id(std::uint32_t peer_id);
  std::optional<std::uint32_t> expected_peer_id() const { return expected_peer_id_; }
  // The peer's id from `info` (none before the handshake).
  std::optional<std::uint32_t> peer_id() const;
  std::optional<peer_rpc::HandshakeRequest> info() const;
  std::optional<NoiseHandshakeResult> noise_result() const;
  std::optional<bool> is_client() const;
  ConnThread thread() const { return thread_; }
  bool is_indirect() const { return indirect_.load(); }
  // Set by the creator right after creation: true for a connection made by hole punching.
  void set_indirect(bool indirect) { indirect_.store(indirect); }
  // The URL a connector dialled; the client handshake matches it against the configured peers' URLs before the
  // tunnel's own remote address (which may be a resolved one).
  void set_dialed_url(velmora::net::Url url);
  const std::string& encryption_algorithm() const { return encryption_algorithm_; }
  bool session_filter_enabled() const { return filter_->enabled; }
  const std::optional<tunnel::TunnelInfo>& tunnel_info() const { return tunnel_info_; }
  const global_ctx::GlobalCtxPtr& global_ctx() const { return global_ctx_; }
  const std::shared_ptr<PeerSessionStore>& session_store() const { return session_store_; }
  PeerSessionPtr session() const { return filter_->session(); }
  // For a connection refused after its handshake, which never carried traffic: lets go of its session at once (the
  // tunnel's halves may outlive the connection for a while), so that the store can tell whether anyone else holds it.
  void release_session();

  // The peer's identity as the handshake learnt it: name and 32-byte digest from `info`, no secret.
  config::NetworkIdentity get_network_identity() const;
  api::instance::PeerConnInfo get_conn_info() const;
  // `PeerConn { conn_id: ..., my_peer_id: ..., info: ... }` (the digest redacted).
  std::string debug_string() const;

  void notify_closed() { close_notifier_->notify_closed(); }
  bool is_closed() const { return close_notifier_->is_closed(); }
  std::optional<velmora::async::BroadcastReceiver<PeerConnId>> subscribe_close_event() {
    return close_notifier_->subscribe();
  }
  const std::shared_ptr<PeerConnCloseNotifier>& close_notifier() const { return close_notifier_; }

  // The client side of the handshake on a connection this node opened: Noise XX initiator under enabled secure
  // mode, else the legacy exchange; then the self-connection check.
  boost::asio::awaitable<CommonResult<void>> do_handshake_as_client();
  // The server side: waits for the client's first packet; Noise responder (type 13 under enabled secure mode) or
  // legacy exchange (type 2). `hook` runs once the client's network name is known (it may change the own peer id);
  // without one the own peer id stays.
  boost::asio::awaitable<CommonResult<void>> do_handshake_as_server(ForeignNetworkHook hook = {});

  // After admission: the receive loop into `packet_channel` (or through its turn, see packet_sender.hpp), limited
  // by `limiter` when set.
  void start_recv_loop(PacketSender packet_channel, acl::TokenBucketPtr limiter);
  // After admission: the pinger (its controller ticks every second on the context's clock). `lower_chance` replaces
  // the back-off's 1-in-5 draw in tests.
  void start_pingpong(std::function<bool()> lower_chance = {});

  const tunnel::MpscTunnelSender& sink() const { return *sink_; }
  const std::shared_ptr<tunnel::Throughput>& throughput() const { return filter_->throughput; }
  const PongSender& pong_sender() const { return pong_sender_; }
  const std::shared_ptr<LatencyWindow>& latency_window() const { return latency_window_; }
  std::uint32_t loss_rate_percent() const { return loss_rate_percent_->load(); }
  common::DropCounts<PeerConnDrop> drops() const { return filter_->drops.snapshot(); }

 private:
  PeerConn(std::uint32_t my_peer_id, global_ctx::GlobalCtxPtr global_ctx, std::optional<std::uint32_t> expected,
           std::shared_ptr<PeerSessionStore> session_store, boost::asio::any_io_executor ex);

  // The handshake's shared steps.
  boost::asio::awaitable<CommonResult<tunnel::ZCPacket>> wait_handshake_packet(std::optional<tunnel::PacketType> type,
                                                                              velmora::async::MonoTime deadline);
  boost::asio::awaitable<CommonResult<void>> send_handshake_packet(tunnel::ZCPacket packet, ControlCounters& counters);
  void count_rx(const tunnel::ZCPacket& packet, ControlCounters& counters);
  boost::asio::awaitable<CommonResult<void>> client_noise();
  boost::asio::awaitable<CommonResult<void>> client_legacy();
  boost::asio::awaitable<CommonResult<void>> server_noise(tunnel::ZCPacket msg1, const ForeignNetworkHook& hook);
  boost::asio::awaitable<CommonResult<void>> server_legacy(tunnel::ZCPacket request, const ForeignNetworkHook& hook);
  boost::asio::awaitable<CommonResult<void>> send_handshake_request(const config::NetworkIdentity& identity,
                                                                   bool include_digest,
                                                                   const std::string& counted_network);
  boost::asio::awaitable<CommonResult<void>> send_noise_message(noise::HandshakeState& hs,
                                                                const google::protobuf::Message& record,
                                                                std::string record_debug, tunnel::PacketType type,
                                                                std::uint32_t to, ControlCounters& counters);
  void finish_noise(NoiseHandshakeResult result, bool client);
  // The URL whose configured peer may pin the server's key: the dialled one, else the tunnel's remote address.
  std::optional<velmora::net::Url> url_for_pins() const;
  CommonResult<std::optional<std::string>> pinned_key() const;

  const PeerConnId conn_id_;
  std::atomic<std::uint32_t> my_peer_id_;
  const std::optional<std::uint32_t> expected_peer_id_;
  const global_ctx::GlobalCtxPtr global_ctx_;
  const std::string encryption_algorithm_;
  const std::optional<::common::SecureModeConfig> secure_mode_;
  std::shared_ptr<SessionFilterState> filter_;
  const std::shared_ptr<PeerSessionStore> session_store_;
  const boost::asio::any_io_executor executor_;
  ConnThread thread_ = ConnThread::Instance;

  mutable std::mutex state_mutex_;  // guards info_, noise_result_, is_client_, dialed_url_
  std::optional<peer_rpc::HandshakeRequest> info_;
  std::optional<NoiseHandshakeResult> noise_result_;
  std::optional<bool> is_client_;
  std::optional<velmora::net::Url> dialed_url_;
  std::atomic<bool> indirect_{true};

  std::optional<tunnel::TunnelInfo> tunnel_info_;
  std::unique_ptr<tunnel::MpscTunnel> tunnel_;
  std::optional<tunnel::MpscTunnelSender> sink_;
  velmora::async::Mutex recv_stream_mutex_;  // guards recv_stream_ (held across the handshake's waits)
  tunnel::StreamPtr recv_stream_;
  std::shared_ptr<PeerConnCloseNotifier> close_notifier_;
  PongSender pong_sender_;
  std::shared_ptr<LatencyWindow> latency_window_ = std::make_shared<LatencyWindow>();
  std::shared_ptr<std::atomic<std::uint32_t>> loss_rate_percent_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  // Last member: destroyed first, so the tasks stop before what they use goes.
  std::unique_ptr<velmora::async::ReapedTaskSet> tasks_;
};
using PeerConnPtr = std::shared_ptr<PeerConn>;

}  // namespace tarnwick::peers
