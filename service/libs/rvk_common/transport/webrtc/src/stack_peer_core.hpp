#pragma once
// The state a stack peer connection shares between its strand, ICE's thread and the threads that send: what each
// member is guarded by, and the order its locks are taken in. The methods live by job: stack_peer_state.cpp (the
// reported state), stack_peer_handshake.cpp (DTLS and SCTP brought up), stack_peer_data_path.cpp (datagrams and
// messages in both directions), stack_peer_channels.cpp (channels opened and reset), stack_peer.cpp (the public
// calls and the shut-down).

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "service/webrtc/dtls.hpp"
#include "service/webrtc/ice.hpp"
#include "service/webrtc/sctp.hpp"
#include "service/webrtc/sdp_writer.hpp"
#include "service/webrtc/stack_peer.hpp"

namespace service::webrtc {

class StackChannel;

struct StackPeerConnection::Core : std::enable_shared_from_this<Core> {
  boost::asio::any_io_executor executor;
  StackSettings settings;
  DtlsIdentity identity;
  std::unique_ptr<IceAgent> ice;
  // SCTP packets go out through DTLS on the thread that made them (a sender, ICE's thread taking in
  // acknowledgements, the timer tick): handing them to the strand cost a thread wake-up per batch and measured
  // slower for bulk transfers as well as for single messages. So every call into `dtls` holds dtls_mutex (the
  // pointer itself is written on the strand only, under the lock as well), which keeps the packets in order.
  // Lock order: sctp_mutex, dtls_mutex, wire_mutex, the inbound queue's mutex.
  std::mutex dtls_mutex;
  std::unique_ptr<DtlsTransport> dtls;
  bool dtls_stopped = false;  // guarded by dtls_mutex
  // What DTLS wrote goes to ICE after the DTLS lock is let go: the sending thread's syscalls (which on a local
  // path also run the peer's receive) then no longer hold up the thread that has a datagram for DTLS, such as the
  // acknowledgements that open the way for more data. wire_mutex is taken before dtls_mutex is let go, so
  // datagrams still leave in the order DTLS wrote them.
  std::mutex wire_mutex;
  std::vector<velmora::Bytes> wire;  // guarded by dtls_mutex

  // With `lock` holding dtls_mutex: lets it go and sends what DTLS wrote meanwhile.
  void flush_wire(std::unique_lock<std::mutex>& lock) {
    if (wire.empty()) {
      lock.unlock();
      return;
    }
    std::vector<velmora::Bytes> out = std::exchange(wire, {});
    std::lock_guard sending(wire_mutex);
    lock.unlock();
    for (const auto& datagram : out) {
      if (ice) (void)ice->send(datagram);
    }
  }
  std::deque<velmora::Bytes> early_datagrams;  // from ICE before DTLS exists
  std::mutex sctp_mutex;                       // guards `sctp` against writers on other threads
  std::unique_ptr<SctpAssociation> sctp;
  std::optional<RemoteMedia> remote;
  bool dtls_client = false;
  bool closed = false;
  PeerState state = PeerState::New;
  // Once connected: when the peer was last heard (written by whichever thread hands DTLS the datagram), and the
  // two reasons for "disconnected" (ICE checking again or without a pair; the peer silent too long).
  std::atomic<std::chrono::steady_clock::rep> last_heard{0};
  bool ice_away = false;
  bool quiet = false;

  std::mutex handlers_mutex;
  StackHandlers handlers;

  // Written on the strand under channels_mutex; read there without it, and under it by the thread that hands a
  // message straight to its channel (see route_message).
  std::mutex channels_mutex;
  std::map<std::uint16_t, std::shared_ptr<StackChannel>> channels;
  // Messages and stream resets passed to the strand and not yet handled there (guarded by channels_mutex). While
  // any are, later messages follow them through the strand, so a channel's OPEN stays ahead of its data and a
  // reset ahead of what came after it.
  std::size_t events_on_strand = 0;
  std::vector<std::shared_ptr<StackChannel>> waiting;  // ours, opened once SCTP is up
  std::uint16_t next_stream = 0;

  // Datagrams from ICE's thread. Until DTLS and SCTP are up they go to the strand (the handshake and the
  // association's start change strand state); from then on ICE's thread hands them to DTLS and SCTP itself, one
  // thread wake-up less per datagram. One thread at a time drains them, in order: while the strand is still at
  // earlier ones, later ones queue behind them (a batch of them costs the strand one posted drain).
  struct Inbound {
    std::mutex mutex;
    std::vector<velmora::Bytes> queued;
    bool draining = false;
  };
  Inbound inbound;
  std::atomic<bool> receive_on_ice_thread{false};

  // Data messages for their channels, in the order SCTP handed them out. While ICE's thread works through what
  // woke it, every such message (whichever thread has it) waits here, and that thread hands them on just before
  // it waits again (run_when_ice_thread_waits). The reader it wakes then finds none of our locks or libnice's
  // held, and, on the same processor, the ICE thread about to give it up; woken straight from the SCTP hand-out,
  // it often ran only to block on a lock and be woken again, or waited for the rest of the ICE thread's turn.
  struct Outbox {
    std::mutex release_mutex;  // taken before `mutex`
    std::mutex mutex;
    std::vector<std::pair<std::shared_ptr<StackChannel>, velmora::Bytes>> held;
    std::size_t held_bytes = 0;
    bool holding = false;
  };
  Outbox outbox;
  // On ICE's thread, before it hands a datagram to DTLS.
  void hold_messages();
  // Hands on what is held, in order; also before anything goes to the strand, so that a stream reset or a message
  // the strand delivers never overtakes a message held here. `keep_holding`: later messages are still held (a
  // long run of datagrams gives its messages on in batches: see kHeldMessages).
  void release_messages(bool keep_holding = false);
  std::vector<velmora::Bytes> received_packets;  // reused by the drainer of `inbound`

  // An SCTP packet for the peer, from usrsctp on any thread.
  void send_to_dtls(std::span<const std::uint8_t> packet) {
    std::unique_lock lock(dtls_mutex);
    if (dtls && !dtls_stopped) (void)dtls->send(packet);
    flush_wire(lock);
  }
  // A datagram from ICE, on ICE's thread.
  void on_datagram(std::span<const std::uint8_t> datagram);
  static void drain_inbound(Core& core, bool on_strand);
  // A state change seen off the strand is reported from the strand.
  void report_from(bool on_strand, PeerState next) {
    if (on_strand) {
      report_state(next);
    } else {
      post([next](Core& core) { core.report_state(next); });
    }
  }
  void heard_now() {
    last_heard.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  std::chrono::steady_clock::time_point heard_at() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(last_heard.load(std::memory_order_relaxed)));
  }

  void post(std::function<void(Core&)> work) {
    boost::asio::post(executor, [weak = weak_from_this(), work = std::move(work)] {
      if (auto core = weak.lock()) work(*core);
    });
  }
  void report_state(PeerState next);
  void on_ice_state(IceState ice_state);
  void on_silence_check(std::chrono::steady_clock::time_point now);
  void report_connection_state();
  void watch_silence();
  void on_ice_datagram(velmora::Bytes datagram);
  // On the strand, or (once SCTP is up) on ICE's thread as the drainer of `inbound`.
  void feed_dtls(std::span<const std::uint8_t> datagram, bool on_strand);
  // On the strand, once ICE has a working pair and the peer's description is known: DTLS in our role, its first
  // flight sent, the datagrams that came before it fed to it, and its retransmissions timed while the handshake
  // lasts. A DTLS that cannot be made fails the connection.
  void start_dtls();
  void on_dtls_connected();
  void on_sctp_connected();
  // From usrsctp's hand-out on any thread, one at a time: a data message for a known channel goes to it at once,
  // anything else (and whatever follows it while it waits) to the strand.
  void route_message(std::uint16_t stream, std::uint32_t ppid, velmora::Bytes message);
  void route_reset(std::uint16_t stream);
  void on_sctp_message(std::uint16_t stream, std::uint32_t ppid, velmora::Bytes message);
  void on_stream_reset(std::uint16_t stream);
  void open_channel(const std::shared_ptr<StackChannel>& channel);
  // Ends the connection; `ice_released` runs (on the ICE thread) once the ICE agent has freed its TURN
  // allocations and is gone.
  void shut_down(std::function<void()> ice_released = nullptr);
  velmora::Result<void, transport::IoError> sctp_send(std::uint16_t stream, std::uint32_t ppid,
                                                      std::span<const std::uint8_t> message, bool ordered);
};

}  // namespace service::webrtc
