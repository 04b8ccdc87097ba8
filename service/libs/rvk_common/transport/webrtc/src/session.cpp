#include "service/webrtc/session.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "service/webrtc/io_runtime.hpp"
#include "velmora/async/oneshot.hpp"
#include "velmora/async/task.hpp"
#include "velmora/log/log.hpp"

namespace service::webrtc {

namespace {

constexpr std::string_view kLogTarget = "rvk_common::webrtc";

using transport::IoError;
using transport::IoErrorKind;
using transport::io_error;
using velmora::Result;

boost::asio::awaitable<void> close_abandoned_peer(WebRtcStream stream) {
  {
    auto locked = co_await webrtc_session_cache().lock();
    Handoff& handoff = stream.handoff();
    // A caller, or a set-up through the cache, took the stream meanwhile.
    if (handoff.holders.load() != 0 || handoff.handed_off.load()) co_return;
    handoff.abandoned.store(true);
  }
  if (!stream.peer_connection()) co_return;
  auto closed = co_await stream.peer_connection()->close();
  if (!closed) VELMORA_LOG_DEBUG(kLogTarget, "WebRTC close of an abandoned peer failed: {}", closed.error().message);
}

}  // namespace

SetupHandoff::SetupHandoff(WebRtcStream stream) : stream_(std::move(stream)) {
  stream_->handoff().holders.fetch_add(1);
}

SetupHandoff& SetupHandoff::operator=(SetupHandoff&& other) noexcept {
  if (this != &other) {
    SetupHandoff dropped(std::move(*this));
    stream_ = std::exchange(other.stream_, std::nullopt);
  }
  return *this;
}

SetupHandoff::~SetupHandoff() {
  if (!stream_) return;
  Handoff& handoff = stream_->handoff();
  const bool last = handoff.holders.fetch_sub(1) == 1;
  if (last && !handoff.handed_off.load()) {
    if (auto executor = webrtc_io_executor()) {
      velmora::async::spawn_detached(*executor, close_abandoned_peer(*stream_), "webrtc-abandoned-peer");
    }
  }
}

std::optional<WebRtcStream> SetupHandoff::take() {
  if (!stream_) return std::nullopt;
  stream_->handoff().handed_off.store(true);
  stream_->handoff().holders.fetch_sub(1);
  return std::exchange(stream_, std::nullopt);
}

boost::asio::awaitable<SessionCache::Locked> SessionCache::lock() {
  auto guard = co_await mutex_.lock();
  co_return Locked{std::move(guard), entries_};
}

SessionCache& webrtc_session_cache() {
  static auto* cache = new SessionCache();  // kept for the life of the process, like the runtime using it
  return *cache;
}

std::string cache_key(bool offering, std::string_view session_key) {
  return std::string(offering ? "offer" : "answer") + ":" + std::string(session_key);
}

bool is_reusable(const WebRtcStream& stream, bool relay_only) {
  return stream.relay_only() == relay_only && !stream.handoff().abandoned.load() && !stream.disconnected().load() &&
         stream.link_state_now().kind != LinkState::Kind::Closed;
}

void remove_peer_entries(SessionCache::Entries& entries, const PeerConnection* peer) {
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->second.peer_connection().get() == peer) {
      VELMORA_LOG_DEBUG(kLogTarget, "WebRTC session removed key: {}", it->first);
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
}

boost::asio::awaitable<Result<WebRtcStream, IoError>> new_on_io_runtime(std::string endpoint, SetupTask setup) {
  auto executor = webrtc_io_executor();
  if (!executor) co_return velmora::err(io_error(IoErrorKind::Other, "WebRTC I/O runtime unavailable"));
  // Still on the caller's thread: nothing was awaited yet.
  if (!in_io_runtime_network_namespace()) {
    co_return velmora::err(
        io_error(IoErrorKind::Other, "WebRTC I/O runtime lives in another network namespace than the caller"));
  }

  using Outcome = Result<SetupHandoff, IoError>;
  auto [sender, receiver] = velmora::async::oneshot<Outcome>();
  // Detached, so that it runs on when this caller stops waiting; its hand-off is then dropped on the runtime.
  velmora::async::spawn_detached(
      *executor,
      [](std::string text, SetupTask task, velmora::async::OneshotSender<Outcome> out) -> boost::asio::awaitable<void> {
        Outcome outcome = velmora::err(io_error(IoErrorKind::Other, "WebRTC setup task failed: no result"));
        try {
          outcome = co_await task(std::move(text));
        } catch (const std::exception& e) {
          outcome = velmora::err(io_error(IoErrorKind::Other, std::string("WebRTC setup task failed: ") + e.what()));
        }
        (void)out.send(std::move(outcome));
      }(std::move(endpoint), std::move(setup), std::move(sender)),
      "webrtc-setup");

  auto received = co_await receiver.recv();
  if (!received) co_return velmora::err(io_error(IoErrorKind::Other, "WebRTC setup task failed: task ended"));
  Outcome outcome = std::move(*received);
  if (!outcome) co_return velmora::err(std::move(outcome).error());
  auto stream = outcome->take();
  if (!stream) co_return velmora::err(io_error(IoErrorKind::Other, "WebRTC setup handoff was empty"));
  co_return std::move(*stream);
}

}  // namespace service::webrtc
