/*
 * Runs a peer connection by joining an ICE agent, DTLS and SCTP in one shared Core. State changes,
 * candidates, channel creation and shutdown are posted to the Core's executor, while datagrams are
 * handled directly on the thread that brings them, which is why DTLS and SCTP have their own
 * locks. Descriptions are made and applied by calling the ICE agent directly. Handlers should be
 * set before the local description is created, because that starts gathering. Closing tears the
 * layers down from the channels to ICE, whether it is asked for or comes from the destructor.
 */
#include "service/webrtc/stack_peer.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <random>

#include "service/webrtc/io_runtime.hpp"
#include "stack_channel.hpp"
#include "stack_peer_core.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/oneshot.hpp"
#include "velmora/async/select.hpp"
#include "velmora/log/log.hpp"

namespace service::webrtc {

using transport::IoError;
using transport::IoErrorKind;
using transport::io_error;
using velmora::Result;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLogTarget = "rvk_common::webrtc";
// Bounds only how long close() waits for the relays to be freed; the release itself may go on
// after it.
constexpr auto kIceReleaseLimit = 5s;

}  // namespace

// Runs its work once. A later call only fires its own callback, at once, even if the first call's
// ICE release is still under way.
void StackPeerConnection::Core::shut_down(std::function<void()> ice_released) {
  if (closed) {
    if (ice_released) ice_released();
    return;
  }
  closed = true;
  // Ending a channel drops its sender, so a reader waiting in read() wakes and sees the end
  // instead of sleeping on. This has to happen before the containers let go of the channels.
  for (auto& [stream, channel] : channels) channel->ended();
  for (auto& channel : waiting) channel->ended();
  {
    std::lock_guard lock(channels_mutex);
    channels.clear();
  }
  waiting.clear();
  {
    // Users of sctp on other paths check the pointer under this mutex, as
    // StackChannel::closed_locally does, so it cannot vanish in the middle of a call.
    std::lock_guard lock(sctp_mutex);
    sctp.reset();
  }
  // Every path to ice->send writes through DTLS under its lock after checking dtls_stopped, and sends holding
  // wire_mutex, taken before the DTLS lock is let go: once dtls_stopped is set and the close_notify sent, no thread
  // is inside ice->send. The agent is closed after both locks are let go, since the close waits for ICE's thread,
  // which may be waiting for them to hand DTLS a datagram. The agent object stays (closed, every call fails) so
  // that later calls on this connection find no null.
  {
    std::unique_lock lock(dtls_mutex);
    dtls_stopped = true;
    if (dtls) dtls->close();
    flush_wire(lock);
  }
  if (ice) {
    ice->close(std::move(ice_released));
    // A moved-from std::function has an unspecified state. Clearing it makes sure the check below
    // calls back only when there was no agent to take the callback.
    ice_released = nullptr;
  }
  if (ice_released) ice_released();
  report_state(PeerState::Closed);
}

Result<std::shared_ptr<StackPeerConnection>, IoError> StackPeerConnection::create(StackSettings settings,
                                                                                 boost::asio::any_io_executor executor) {
  auto core = std::make_shared<Core>();
  core->executor = std::move(executor);
  core->settings = std::move(settings);
  VELMORA_TRY(auto identity, DtlsIdentity::generate());
  core->identity = std::move(identity);
  core->dtls_client = !core->settings.offerer;  // the answerer takes a=setup:active
  // The Core owns the agent and the agent owns these callbacks, so they hold the Core weakly: a
  // strong pointer would keep both alive for good. Late callbacks find the Core gone and do
  // nothing.
  std::weak_ptr<Core> weak = core;
  IceCallbacks callbacks{
      .on_local_candidate = [weak](std::string text) {
        if (auto c = weak.lock()) {
          c->post([text = std::move(text)](Core& target) {
            std::function<void(std::optional<Result<std::string, IoError>>)> handler;
            {
              // The handler is copied under the lock and called after it is released, so it may
              // itself call set_handlers() or ignore_local_candidates() without blocking on the
              // mutex.
              std::lock_guard lock(target.handlers_mutex);
              handler = target.handlers.on_local_candidate;
            }
            if (handler) handler(Result<std::string, IoError>(text));
          });
        }
      },
      .on_gathering_done = [weak] {
        if (auto c = weak.lock()) {
          c->post([](Core& target) {
            std::function<void(std::optional<Result<std::string, IoError>>)> handler;
            {
              std::lock_guard lock(target.handlers_mutex);
              handler = target.handlers.on_local_candidate;
            }
            // An empty optional tells the candidate handler that gathering is over. It is posted
            // like the candidates themselves, so it queues behind those posted earlier.
            if (handler) handler(std::nullopt);
          });
        }
      },
      .on_state = [weak](IceState s) {
        if (auto c = weak.lock()) c->post([s](Core& target) { target.on_ice_state(s); });
      },
      .on_datagram = [weak](std::span<const std::uint8_t> d) {
        // Not posted, unlike the other callbacks: the span is handled before the call returns, so
        // the bytes need no copy to outlive it.
        if (auto c = weak.lock()) c->on_datagram(d);
      },
  };
  VELMORA_TRY(auto ice, IceAgent::create(IceSettings{.controlling = core->settings.offerer,
                                                     .servers = core->settings.ice_servers,
                                                     .relay_only = core->settings.relay_only,
                                                     .local_addresses = core->settings.local_addresses},
                                         std::move(callbacks)));
  core->ice = std::move(ice);
  return std::shared_ptr<StackPeerConnection>(new StackPeerConnection(std::move(core)));
}

StackPeerConnection::~StackPeerConnection() {
  // Capturing core_ keeps the Core alive until the posted shutdown has run, since this object's
  // own reference goes when the destructor ends. Nothing waits here for the relays to be freed.
  core_->post([keep = core_](Core& core) { core.shut_down(); });
}

void StackPeerConnection::set_handlers(StackHandlers handlers) {
  std::lock_guard lock(core_->handlers_mutex);
  core_->handlers = std::move(handlers);
}

void StackPeerConnection::ignore_local_candidates() {
  std::lock_guard lock(core_->handlers_mutex);
  core_->handlers.on_local_candidate = nullptr;
}

// Returns before the channel is open, so users wait for on_open(). Whether SCTP is connected is
// checked on the executor; until it is, the channel sits in waiting.
std::shared_ptr<ReportedDataChannel> StackPeerConnection::create_data_channel(std::string label) {
  auto channel = std::make_shared<StackChannel>(core_, std::move(label), true, std::nullopt, std::nullopt);
  core_->post([channel](Core& core) {
    if (core.sctp && core.sctp->connected()) {
      core.open_channel(channel);
    } else {
      core.waiting.push_back(channel);
    }
  });
  return channel;
}

Result<SessionDescription, IoError> StackPeerConnection::create_local_description() {
  const bool offering = core_->settings.offerer;
  if (!offering && !core_->remote) {
    return velmora::err(io_error(IoErrorKind::InvalidInput, "an answer needs the peer's offer first"));
  }
  static thread_local std::mt19937_64 random{std::random_device{}()};
  // The shift keeps the session id below 2^62, so it also fits a signed 64-bit integer. An answer
  // repeats the offer's media id, and "0" is used for an offer or when the peer gave none.
  LocalMedia media{.session_id = random() >> 2,
                   .ice_ufrag = core_->ice->local_ufrag(),
                   .ice_password = core_->ice->local_password(),
                   .fingerprint = core_->identity.fingerprint(),
                   .setup = offering ? DtlsSetup::ActPass : DtlsSetup::Active,
                   .mid = core_->remote && !core_->remote->mid.empty() ? core_->remote->mid : "0",
                   .max_message_size = kOwnMaxMessageSize};
  // Gathering starts only once the media values are collected; if it fails, no description is
  // returned.
  VELMORA_TRY_VOID(core_->ice->gather());
  return SessionDescription{offering ? SdpType::Offer : SdpType::Answer, write_sdp(media)};
}

Result<void, IoError> StackPeerConnection::set_remote_description(const SessionDescription& description) {
  // Parsing comes first, so an unreadable SDP changes nothing. Credentials are set before the
  // candidates, and a candidate the agent refuses is only logged, so one bad line does not spoil
  // the description. core_->remote is stored last: after an earlier failure an answerer still
  // cannot create its answer.
  VELMORA_TRY(auto remote, read_remote_media(description.sdp));
  if (core_->settings.offerer) {
    // Our offer said actpass: the answer's role decides ours.
    core_->dtls_client = remote.setup == DtlsSetup::Passive;
  }
  VELMORA_TRY_VOID(core_->ice->set_remote_credentials(remote.ice_ufrag, remote.ice_password));
  for (const auto& candidate : remote.candidates) {
    auto added = core_->ice->add_remote_candidate(candidate);
    if (!added) VELMORA_LOG_DEBUG(kLogTarget, "WebRTC remote candidate skipped: {}", added.error().message);
  }
  core_->remote = std::move(remote);
  return {};
}

Result<void, IoError> StackPeerConnection::add_remote_candidate(std::string_view candidate) {
  return core_->ice->add_remote_candidate(candidate);
}

void StackPeerConnection::remote_candidates_done() { core_->ice->remote_candidates_done(); }

std::optional<std::pair<std::string, std::string>> StackPeerConnection::selected_pair_types() const {
  return core_->ice ? core_->ice->selected_pair_types() : std::nullopt;
}

const boost::asio::any_io_executor& StackPeerConnection::executor() const { return core_->executor; }

boost::asio::awaitable<Result<void, IoError>> StackPeerConnection::close() {
  // The local copy keeps the Core alive across the awaits even if this object is destroyed
  // meanwhile.
  auto core = core_;
  auto executor = core->executor;
  auto [released_sender, released] = velmora::async::oneshot<bool>();
  // The callback is stored in a std::function, which needs a copyable target, so the sender is
  // held through a shared pointer.
  auto sender = std::make_shared<velmora::async::OneshotSender<bool>>(std::move(released_sender));
  auto work = [core, sender]() {
    core->shut_down([sender] { (void)sender->send(true); });
    return Result<void, IoError>{};
  };
  auto closed = co_await run_on_strand(executor, std::move(work));
  if (!closed) co_return closed;
  // The close is done once the TURN server has taken back our relays; a server that does not answer costs at most
  // the limit (libnice gives up on its own and releases the agent later).
  auto waiting = released.recv();
  const auto limit = kIceReleaseLimit;
  // Running out of time is not an error: the result is that of the shutdown step, and only a debug
  // line tells the difference.
  auto freed = co_await velmora::async::timeout(velmora::async::real_clock(), limit, std::move(waiting));
  if (!freed) VELMORA_LOG_DEBUG(kLogTarget, "WebRTC ICE agent still freeing its relays after the close");
  co_return closed;
}

}  // namespace service::webrtc
