/*
 * Sets up WebRTC streams, then feeds them the peer's answer and passes candidates in both
 * directions. An endpoint without a description makes this side the offerer; otherwise it answers
 * the offer inside. Setup looks for a cached stream, builds a peer connection, installs its
 * handlers, creates the local description and stores the stream in the session cache under its
 * key. An offerer's stream still needs apply_answer afterwards, while candidates come in through
 * add_remote_candidate and leave through hand_off_local_candidates. Those later calls into the
 * peer connection run on its executor through run_on_strand.
 */
#include "service/webrtc/setup.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "service/config/config.hpp"
#include "service/webrtc/endpoint.hpp"
#include "service/webrtc/handlers.hpp"
#include "service/webrtc/ice_server_addresses.hpp"
#include "service/webrtc/io_runtime.hpp"
#include "service/webrtc/local_candidate.hpp"
#include "service/webrtc/sctp.hpp"
#include "service/webrtc/stack_peer.hpp"
#include "velmora/async/task.hpp"
#include "velmora/log/log.hpp"

namespace service::webrtc {

using transport::IoError;
using transport::IoErrorKind;
using transport::io_error;
using velmora::Result;

namespace {

constexpr std::string_view kLogTarget = "rvk_common::webrtc";

// A failure after the peer connection exists closes it first.
Result<SetupHandoff, IoError> fail_closing(const std::shared_ptr<StackPeerConnection>& peer, IoError error) {
  peer->close_in_background(nullptr);
  return velmora::err(std::move(error));
}

}  // namespace

// Returns either a new stream or a cached one that is still reusable for this relay_only. The
// cache is consulted twice: an answerer looks before doing any work, since the offer already
// carries its key, and both sides look again before inserting. An offerer cannot look early
// because its key is the fingerprint in an SDP it has yet to create. Once the handlers are
// installed, failures leave through fail_closing.
boost::asio::awaitable<Result<SetupHandoff, IoError>> setup_webrtc_stream(std::string endpoint,
                                                                          std::uint64_t send_timeout_ms,
                                                                          bool relay_only, SetupOptions options) {
  VELMORA_LOG_DEBUG(kLogTarget, "New webrtc stream (remote endpoint: {} bytes)", endpoint.size());
  VELMORA_CO_TRY(auto peer_description, description_from_endpoint(endpoint));
  const bool offering = !peer_description.has_value();

  // This block also bounds the life of the cache lock, so it is not held across the host lookups
  // and the setup below.
  if (!offering) {
    auto locked = co_await webrtc_session_cache().lock();
    auto it = locked.entries.find(cache_key(false, peer_description->session_key));
    if (it != locked.entries.end()) {
      if (is_reusable(it->second, relay_only)) {
        SetupHandoff reused(it->second);
        VELMORA_LOG_DEBUG(kLogTarget, "Start webrtc with cached peer");
        co_return reused;
      }
      VELMORA_LOG_DEBUG(kLogTarget, "Ignoring cached webrtc peer (relay_only {}, wanted {})",
                        it->second.relay_only(), relay_only);
    }
  }

  // A getter given by the caller replaces the global configuration entirely; there is no fallback
  // for single keys.
  auto option = [&](std::string_view key) {
    return options.get_option ? options.get_option(key) : config::Config::get_option(key);
  };
  // Anything other than exactly "Y" switches congestion control off.
  set_sctp_congestion_control_off(option("allow-webrtc-congestion-control") != "Y");
  auto servers = co_await resolve_ice_server_hosts(
      ice_servers_from_option(option("ice-servers"), options.ice_server_settings));

  auto executor = co_await boost::asio::this_coro::executor;
  VELMORA_CO_TRY(auto peer, StackPeerConnection::create(StackSettings{.offerer = offering,
                                                                      .ice_servers = std::move(servers),
                                                                      .relay_only = relay_only,
                                                                      .local_addresses = options.local_addresses,
                                                                      .silence = options.silence},
                                                        executor));
  auto [candidate_sender, candidate_receiver] = velmora::async::unbounded_channel<std::string>();
  auto [writer, reader] = make_link_state();

  // The offerer's record starts with its own bootstrap channel. The answerer's starts with a null
  // channel, and channels opened by the peer reach it through on_data_channel, which is installed
  // for the answerer only.
  std::shared_ptr<DataChannel> first_channel;
  std::shared_ptr<ReportedDataChannel> bootstrap;
  if (offering) {
    bootstrap = peer->create_data_channel("bootstrap");
    first_channel = bootstrap;
  }

  // The record exists before the handlers, which hold it weakly.
  WebRtcStream stream(WebRtcStreamParts{.relay_only = relay_only,
                                        .peer_connection = peer,
                                        .data_channel = first_channel,
                                        .link_state = std::move(reader),
                                        .local_candidates = std::move(candidate_receiver),
                                        .send_timeout_ms = send_timeout_ms});
  auto candidates = std::make_shared<LocalCandidateHandler>(std::move(candidate_sender));
  // The peer connection stores these handlers and the stream record holds the peer connection, so
  // strong references here would form a cycle and the connection's destructor, which shuts it
  // down, would never run.
  auto state_handler = std::make_shared<PeerStateHandler>(WeakWebRtcStream(stream), writer,
                                                          std::weak_ptr<PeerConnection>(peer));
  auto incoming = std::make_shared<IncomingChannelHandler>(WeakWebRtcStream(stream), writer);
  StackHandlers handlers{
      .on_state = [state_handler, executor](PeerState state) {
        velmora::async::spawn_detached(executor, state_handler->on_state(state), "webrtc-peer-state");
      },
      .on_local_candidate = [candidates](auto candidate) { candidates->on_candidate(std::move(candidate)); },
  };
  if (!offering) {
    handlers.on_data_channel = [incoming, executor](std::shared_ptr<ReportedDataChannel> channel) {
      velmora::async::spawn_detached(executor, incoming->on_channel(std::move(channel)), "webrtc-incoming-channel");
    };
  }
  // Handlers must be in place before create_local_description(), which starts gathering: a
  // candidate that arrives while no handler is set is dropped, not queued.
  peer->set_handlers(std::move(handlers));
  if (offering) bootstrap->on_open(bootstrap_open_handler(writer));
  // The handlers hold their own copies of the writer. Dropping this one keeps the coroutine's
  // frame from holding the writing end as well.
  writer.reset();

  std::string key;
  std::string local_endpoint;
  if (offering) {
    auto offer = peer->create_local_description();
    if (!offer) co_return fail_closing(peer, std::move(offer).error());
    auto made = endpoint_from_description(*offer, relay_only);
    if (!made) co_return fail_closing(peer, std::move(made).error());
    local_endpoint = std::move(*made);
    VELMORA_LOG_DEBUG(kLogTarget, "local offer SDP built ({} bytes, endpoint {} bytes)", offer->sdp.size(),
                      local_endpoint.size());
    // The offerer is cached under its own certificate fingerprint, read back from the SDP it has
    // just written.
    auto fingerprint = sdp_fingerprint(offer->sdp);
    if (!fingerprint) co_return fail_closing(peer, std::move(fingerprint).error());
    key = std::move(*fingerprint);
    VELMORA_LOG_DEBUG(kLogTarget, "Start webrtc with local key: {}", key);
  } else {
    // The offer has to be applied first: an answerer's create_local_description() refuses to run
    // without a remote description and takes the media id from it.
    auto set = peer->set_remote_description(peer_description->description);
    if (!set) co_return fail_closing(peer, std::move(set).error());
    auto answer = peer->create_local_description();
    if (!answer) co_return fail_closing(peer, std::move(answer).error());
    auto made = endpoint_from_description(*answer, relay_only);
    if (!made) co_return fail_closing(peer, std::move(made).error());
    local_endpoint = std::move(*made);
    VELMORA_LOG_DEBUG(kLogTarget, "remote offer SDP received ({} bytes), local answer endpoint {} bytes",
                      peer_description->description.sdp.size(), local_endpoint.size());
    key = peer_description->session_key;
    VELMORA_LOG_DEBUG(kLogTarget, "Start webrtc with remote key: {}", key);
  }
  // Size alone is no failure: the endpoint may travel by other means than UDP, so setup goes on
  // after the warning.
  if (local_endpoint.size() > kEndpointUdpBudget) {
    VELMORA_LOG_WARN(kLogTarget,
                     "WebRTC endpoint is {} bytes, over the {} byte UDP budget; a peer reached over UDP may never "
                     "receive it",
                     local_endpoint.size(), kEndpointUdpBudget);
  }
  // Must come before the cache step, which reads the key back from the stream.
  stream.set_identity(std::move(key), std::move(local_endpoint));

  // The lock was free during the awaits above, so another setup for the same key may have stored
  // its stream meanwhile. If that one is reusable it wins and this peer connection is closed;
  // otherwise insert_or_assign replaces the stale entry.
  auto locked = co_await webrtc_session_cache().lock();
  const std::string cache = cache_key(offering, stream.key());
  if (auto it = locked.entries.find(cache); it != locked.entries.end() && is_reusable(it->second, relay_only)) {
    SetupHandoff reused(it->second);
    peer->close_in_background(nullptr);
    co_return reused;
  }
  locked.entries.insert_or_assign(cache, stream);
  co_return SetupHandoff(stream);
}

boost::asio::awaitable<Result<WebRtcStream, IoError>> webrtc_stream_on_io_runtime(std::string endpoint,
                                                                                 std::uint64_t send_timeout_ms,
                                                                                 bool relay_only,
                                                                                 SetupOptions options) {
  // Made before the co_await: a lambda temporary inside an awaited expression is not safe with this compiler.
  auto shared = std::make_shared<SetupOptions>(std::move(options));
  // The lambda is no coroutine itself; it hands every argument over by value, so the coroutine it
  // returns keeps its own copies and does not depend on the captures.
  SetupTask task = [send_timeout_ms, relay_only, shared](std::string text) {
    return setup_webrtc_stream(std::move(text), send_timeout_ms, relay_only, *shared);
  };
  auto result = co_await new_on_io_runtime(std::move(endpoint), std::move(task));
  co_return result;
}

// Applies the peer's answer to an offering stream, once. The endpoint is checked completely before
// the answer slot is taken, so an empty or wrong endpoint does not use it up. A provisional answer
// is accepted like a final one and takes the same slot.
boost::asio::awaitable<Result<void, IoError>> apply_answer(WebRtcStream& stream, std::string_view endpoint) {
  auto peer = std::dynamic_pointer_cast<StackPeerConnection>(stream.peer_connection());
  if (!peer) co_return velmora::err(io_error(IoErrorKind::InvalidInput, "not a stream of this stack"));
  VELMORA_CO_TRY(auto description, description_from_endpoint(endpoint));
  if (!description) co_return velmora::err(io_error(IoErrorKind::InvalidInput, "the answer endpoint is empty"));
  const SdpType type = description->description.type;
  if (type != SdpType::Answer && type != SdpType::Pranswer) {
    co_return velmora::err(io_error(IoErrorKind::InvalidInput, "the peer's endpoint holds no answer"));
  }
  // Taken before the co_await below, so that a second call arriving while the first is suspended
  // is turned away instead of applying its answer too.
  if (!stream.take_answer_slot()) {
    co_return velmora::err(io_error(IoErrorKind::InvalidInput, "the answer was already applied"));
  }
  auto executor = peer->executor();
  auto work = [peer, remote = std::move(description->description)]() { return peer->set_remote_description(remote); };
  auto set = co_await run_on_strand(executor, std::move(work));
  // A refused description leaves the peer connection as it was, still waiting for its answer.
  if (!set) stream.give_back_answer_slot();
  co_return set;
}

// Text that reads as no candidate line marks the end of the peer's candidates and is passed on as
// remote_candidates_done(), so callers need no separate call for it.
boost::asio::awaitable<Result<void, IoError>> add_remote_candidate(WebRtcStream& stream, std::string candidate) {
  auto peer = std::dynamic_pointer_cast<StackPeerConnection>(stream.peer_connection());
  if (!peer) co_return velmora::err(io_error(IoErrorKind::InvalidInput, "not a stream of this stack"));
  VELMORA_CO_TRY(auto line, read_remote_candidate(candidate));
  auto executor = peer->executor();
  auto work = [peer, line = std::move(line)]() -> Result<void, IoError> {
    if (!line) {
      peer->remote_candidates_done();
      return {};
    }
    return peer->add_remote_candidate(*line);
  };
  auto added = co_await run_on_strand(executor, std::move(work));
  co_return added;
}

// Delivers one candidate at a time: the next is not taken until the sink has finished with the
// last, which keeps their order. The count is returned when the stream has no more to give. A
// failed delivery ends the loop with the sink's error, and that candidate has already left the
// queue.
boost::asio::awaitable<Result<std::size_t, IoError>> hand_off_local_candidates(WebRtcStream& stream,
                                                                               CandidateSink deliver) {
  std::size_t delivered = 0;
  for (;;) {
    auto text = co_await stream.next_local_candidate();
    if (!text) co_return delivered;
    auto sending = deliver(std::move(*text));
    auto sent = co_await std::move(sending);
    if (!sent) co_return velmora::err(std::move(sent).error());
    ++delivered;
  }
}

}  // namespace service::webrtc
