#pragma once
// The peer connection of our stack: ICE (libnice) carries DTLS (OpenSSL), DTLS carries SCTP (usrsctp), SCTP
// carries data channels opened with our DCEP messages. A connection's state lives on one strand of the WebRTC
// I/O runtime (set-up, the DTLS handshake, channel opening and closing, state reports). Once DTLS and SCTP are
// up, the data path skips it: libnice's thread hands received datagrams to DTLS and SCTP and data messages to
// their channel, and SCTP packets go out through DTLS on the thread that made them, each under its lock. No
// datagram goes to DTLS before ICE is connected; the DTLS client (the answerer) takes even stream ids, the server
// odd ones.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "service/webrtc/data_channel.hpp"
#include "service/webrtc/handlers.hpp"
#include "service/webrtc/ice.hpp"
#include "service/webrtc/ice_servers.hpp"
#include "service/webrtc/session_description.hpp"

namespace service::webrtc {

// What an ICE state change means once the peer connection was connected (DTLS up): libnice checking again or
// without a pair is "disconnected" (the connection may come back), a working pair again is "connected", and
// giving up is "failed".
PeerState peer_state_after_connected(IceState ice_state);

// How long a connected peer may stay silent. An idle connection still hears from its peer about once a second
// (the SCTP heartbeats it answers), so a longer silence means the path or the peer is gone: "disconnected" first
// (it may come back), "failed" once the peer's consent is taken as lost.
struct PeerSilenceLimits {
  std::chrono::steady_clock::duration disconnected_after = std::chrono::seconds(5);
  std::chrono::steady_clock::duration failed_after = std::chrono::seconds(30);
};
// "connected", "disconnected" or "failed" after `silent` without a datagram from the peer.
PeerState peer_state_after_silence(std::chrono::steady_clock::duration silent, const PeerSilenceLimits& limits);

struct StackSettings {
  bool offerer = true;
  std::vector<IceServer> ice_servers{};
  bool relay_only = false;
  std::vector<std::string> local_addresses{};  // empty: the machine's (see IceSettings)
  PeerSilenceLimits silence{};
};

struct StackHandlers {
  std::function<void(PeerState)> on_state{};
  // A gathered candidate's attribute text (or the stack's failure), nullopt once gathering is complete.
  std::function<void(std::optional<velmora::Result<std::string, transport::IoError>>)> on_local_candidate{};
  // A channel the remote side opened.
  std::function<void(std::shared_ptr<ReportedDataChannel>)> on_data_channel{};
};

class StackPeerConnection final : public PeerConnection {
 public:
  // `executor` must be a strand (webrtc_io_executor() gives one).
  static velmora::Result<std::shared_ptr<StackPeerConnection>, transport::IoError> create(
      StackSettings settings, boost::asio::any_io_executor executor);
  ~StackPeerConnection() override;

  // Installed before the first description; replaced by ignore_local_candidates().
  void set_handlers(StackHandlers handlers);

  // A data channel of this side ("bootstrap"): ordered and reliable; it opens once SCTP is up and the peer
  // acknowledged it.
  std::shared_ptr<ReportedDataChannel> create_data_channel(std::string label);

  // The connection's strand: create_local_description, set_remote_description and add_remote_candidate are
  // called there.
  const boost::asio::any_io_executor& executor() const;

  // This side's description: an offer, or the answer once the peer's offer is set. Gathering starts with it.
  velmora::Result<SessionDescription, transport::IoError> create_local_description();
  velmora::Result<void, transport::IoError> set_remote_description(const SessionDescription& description);
  velmora::Result<void, transport::IoError> add_remote_candidate(std::string_view candidate);
  // The peer has no more candidates: ICE may give up once the pairs it has are checked.
  void remote_candidates_done();
  // The selected ICE pair's local and remote candidate types, once connected.
  std::optional<std::pair<std::string, std::string>> selected_pair_types() const;

  boost::asio::awaitable<velmora::Result<void, transport::IoError>> close() override;
  void ignore_local_candidates() override;

  struct Core;

 private:
  explicit StackPeerConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace service::webrtc
