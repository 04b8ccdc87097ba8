// DTLS and SCTP brought up on a stack peer connection once ICE has a working pair: DTLS in the role the
// descriptions gave, its retransmissions while the handshake lasts, then the SCTP association over it.

#include <mutex>

#include "service/webrtc/io_runtime.hpp"
#include "stack_peer_core.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/task.hpp"

namespace service::webrtc {

using namespace std::chrono_literals;

namespace {

// usrsctp's timers are process-wide: one ticker for every association.
void start_sctp_ticker() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto executor = webrtc_io_executor();
    if (!executor) return;
    velmora::async::spawn_detached(
        *executor,
        []() -> boost::asio::awaitable<void> {
          for (;;) {
            co_await velmora::async::real_clock().sleep_for(10ms);
            SctpAssociation::tick(10);
          }
        }(),
        "webrtc-sctp-timers");
  });
}

}  // namespace

void StackPeerConnection::Core::start_dtls() {
  auto made = DtlsTransport::create(dtls_client ? DtlsRole::Client : DtlsRole::Server, identity,
                                    remote->fingerprint, [this](auto datagram) {
                                      wire.emplace_back(datagram.begin(), datagram.end());
                                    });
  if (!made) {
    report_state(PeerState::Failed);
    return;
  }
  {
    std::unique_lock lock(dtls_mutex);
    dtls = std::move(*made);
    (void)dtls->start();
    flush_wire(lock);
  }
  for (auto& early : std::exchange(early_datagrams, {})) feed_dtls(early, true);
  velmora::async::spawn_detached(
      executor,
      [](std::weak_ptr<Core> weak) -> boost::asio::awaitable<void> {
        // DTLS retransmissions while the handshake lasts.
        for (;;) {
          co_await velmora::async::real_clock().sleep_for(10ms);
          auto core = weak.lock();
          if (!core || core->closed || !core->dtls) co_return;
          std::unique_lock lock(core->dtls_mutex);
          if (core->dtls->state() != DtlsTransport::State::Handshaking) co_return;
          if (auto left = core->dtls->next_timeout(); left && left->count() == 0) (void)core->dtls->on_timer();
          core->flush_wire(lock);
        }
      }(weak_from_this()),
      "webrtc-dtls-timer");
}

void StackPeerConnection::Core::on_dtls_connected() {
  const std::size_t limit = peer_message_limit(remote ? remote->max_message_size : std::nullopt);
  std::weak_ptr<Core> weak = weak_from_this();
  SctpCallbacks callbacks{
      .send_packet = [weak](std::span<const std::uint8_t> packet) {
        if (auto core = weak.lock()) core->send_to_dtls(packet);
      },
      .on_message = [weak](std::uint16_t stream, std::uint32_t ppid, velmora::Bytes message) {
        if (auto core = weak.lock()) core->route_message(stream, ppid, std::move(message));
      },
      .on_stream_reset = [weak](std::uint16_t stream) {
        if (auto core = weak.lock()) core->route_reset(stream);
      },
      .on_connected = [weak] {
        if (auto core = weak.lock()) core->post([](Core& c) { c.on_sctp_connected(); });
      },
      .on_closed = [weak] {
        if (auto core = weak.lock()) core->post([](Core& c) { c.report_state(PeerState::Closed); });
      },
  };
  auto made = SctpAssociation::create(std::move(callbacks), limit);
  if (!made) {
    report_state(PeerState::Failed);
    return;
  }
  start_sctp_ticker();
  {
    std::lock_guard lock(sctp_mutex);
    sctp = std::move(*made);
  }
  report_state(PeerState::Connected);
  watch_silence();
  // Connect outside the lock: its first packet is posted back to this strand.
  SctpAssociation* association = nullptr;
  {
    std::lock_guard lock(sctp_mutex);
    association = sctp.get();
  }
  (void)association->connect();
  // From here on what the strand did with a datagram ICE's thread can do itself.
  receive_on_ice_thread.store(true, std::memory_order_release);
}

}  // namespace service::webrtc
