// The state a stack peer connection reports: from ICE's state changes and from how long the peer has been silent,
// each change reported once, and nothing after "failed" but "closed".

#include <chrono>

#include "stack_peer_core.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/task.hpp"
#include "velmora/log/log.hpp"

namespace service::webrtc {

using namespace std::chrono_literals;

namespace {

// Folds two signals, ICE's state and the time since DTLS last let a packet through, into the one
// PeerState given to the handler. Until the connection is up, ICE's changes drive it directly and
// start DTLS; afterwards each signal sets its own flag and report_connection_state combines them.
// The flags and the state have no lock, so this code has to run on the strand.
constexpr std::string_view kLogTarget = "rvk_common::webrtc";
constexpr auto kSilenceCheck = 250ms;

}  // namespace

void StackPeerConnection::Core::report_state(PeerState next) {
  if (state == next || state == PeerState::Closed || (state == PeerState::Failed && next != PeerState::Closed)) return;
  state = next;
  std::function<void(PeerState)> handler;
  {
    // Copied so that the handler runs without handlers_mutex. The state is already set by then, so
    // a nested report of the same state is dropped.
    std::lock_guard lock(handlers_mutex);
    handler = handlers.on_state;
  }
  if (handler) handler(next);
}

PeerState peer_state_after_connected(IceState ice_state) {
  switch (ice_state) {
    case IceState::Connected:
    case IceState::Ready:
      return PeerState::Connected;
    case IceState::Failed:
      return PeerState::Failed;
    case IceState::Disconnected:
    case IceState::Gathering:
    case IceState::Connecting:
      break;
  }
  return PeerState::Disconnected;
}

PeerState peer_state_after_silence(std::chrono::steady_clock::duration silent, const PeerSilenceLimits& limits) {
  // The failure limit is tested first, as a silence past both must count as failed. With limits of
  // 5 s and 25 s, 10 s gives Disconnected and exactly 25 s gives Failed.
  if (silent >= limits.failed_after) return PeerState::Failed;
  if (silent >= limits.disconnected_after) return PeerState::Disconnected;
  return PeerState::Connected;
}

void StackPeerConnection::Core::report_connection_state() {
  // Both reasons must clear before Connected returns: a peer heard again while ICE is still away
  // stays Disconnected.
  report_state(ice_away || quiet ? PeerState::Disconnected : PeerState::Connected);
}

void StackPeerConnection::Core::on_silence_check(std::chrono::steady_clock::time_point now) {
  if (closed || (state != PeerState::Connected && state != PeerState::Disconnected)) return;
  // A datagram taken in on ICE's thread after `now` was read can make this negative, which counts
  // as Connected.
  const auto silent = now - heard_at();
  const PeerState next = peer_state_after_silence(silent, settings.silence);
  if (next == PeerState::Failed) {
    VELMORA_LOG_DEBUG(kLogTarget, "WebRTC peer silent for {} ms",
                      std::chrono::duration_cast<std::chrono::milliseconds>(silent).count());
    report_state(PeerState::Failed);
    return;
  }
  quiet = next == PeerState::Disconnected;
  report_connection_state();
}

void StackPeerConnection::Core::watch_silence() {
  // last_heard starts at 0, so without this the first check would measure silence from the clock's
  // epoch.
  heard_now();
  velmora::async::spawn_detached(
      executor,
      [](std::weak_ptr<Core> weak) -> boost::asio::awaitable<void> {
        for (;;) {
          co_await velmora::async::real_clock().sleep_for(kSilenceCheck);
          // Locked after the sleep and released each pass, so the waiting loop does not keep the
          // connection alive.
          auto core = weak.lock();
          if (!core || core->closed || core->state == PeerState::Failed || core->state == PeerState::Closed) {
            co_return;
          }
          core->on_silence_check(std::chrono::steady_clock::now());
        }
      }(weak_from_this()),
      "webrtc-peer-silence");
}

void StackPeerConnection::Core::on_ice_state(IceState ice_state) {
  if (closed) return;
  if (state == PeerState::Connected || state == PeerState::Disconnected) {
    const PeerState next = peer_state_after_connected(ice_state);
    if (next == PeerState::Failed) {
      report_state(PeerState::Failed);
      return;
    }
    ice_away = next == PeerState::Disconnected;
    report_connection_state();
    return;
  }
  switch (ice_state) {
    case IceState::Connecting:
      report_state(PeerState::Connecting);
      break;
    case IceState::Connected:
    case IceState::Ready:
      // Connected and Ready can both arrive: the test of dtls keeps the second from starting
      // another handshake, and the role and fingerprint come from the remote description, so
      // nothing starts without it.
      if (!dtls && remote) start_dtls();
      break;
    case IceState::Failed:
      report_state(PeerState::Failed);
      break;
    default:
      break;
  }
}

}  // namespace service::webrtc
