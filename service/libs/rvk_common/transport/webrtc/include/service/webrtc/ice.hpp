#pragma once
// ICE for one peer connection on libnice: full ICE (the offerer controls), one stream with one component,
// candidates gathered on explicit local addresses (never fe80::/10), the first STUN server of the list, TURN
// relays from it, relay-only as force-relay, local candidates reported one by one (trickle), remote candidates
// from the peer's SDP or found as peer-reflexive.
//
// libnice's GLib main context runs on one extra thread, "webrtc-ice"; the callbacks below run there and must
// never wait for that thread (nor for a lock held by a thread that waits for it: create, gather and close run
// their work there and wait). The methods may be called from any thread. For 250 us after any agent sent a datagram
// that thread polls without sleeping, so that the answer finds it awake (answer_wait.hpp).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/transport/io_error.hpp"
#include "service/webrtc/ice_servers.hpp"
#include "velmora/base/result.hpp"

namespace service::webrtc {

inline constexpr const char* kIceThreadName = "webrtc-ice";

enum class IceState { Disconnected, Gathering, Connecting, Connected, Ready, Failed };
std::string_view ice_state_name(IceState state);

struct IceSettings {
  bool controlling = false;
  std::vector<IceServer> servers{};
  bool relay_only = false;
  // The addresses to gather on; empty: every address of the machine's interfaces that are up, loopback and
  // IPv6 link-local (fe80::/10) left out.
  std::vector<std::string> local_addresses{};
};

struct IceCallbacks {
  // The candidate's attribute text after "candidate:" ("1 1 UDP 2015363327 192.0.2.1 50000 typ host").
  std::function<void(std::string)> on_local_candidate;
  std::function<void()> on_gathering_done;
  std::function<void(IceState)> on_state;
  // A datagram that is not STUN. Once a plain UDP pair is selected, the peer's DTLS records on it are read by a
  // reader of our own on the ICE thread, not by libnice (which keeps reading STUN and anything from elsewhere).
  std::function<void(std::span<const std::uint8_t>)> on_datagram;
};

// On the ICE thread (from a callback): runs `work` on that thread once it is through with what woke it, just before
// it waits again, in the order of the calls. A thread woken from there finds the ICE thread holding nothing it
// could need, and, on the same processor, about to give that processor up. False (and `work` dropped) on any
// other thread.
bool run_when_ice_thread_waits(std::function<void()> work);

// The machine's interface addresses ICE gathers on by default (see IceSettings::local_addresses).
std::vector<std::string> default_local_addresses();
// Whether an address text is an IPv6 link-local address (fe80::/10).
bool is_ipv6_link_local(std::string_view address);

class IceAgent {
 public:
  static velmora::Result<std::unique_ptr<IceAgent>, transport::IoError> create(IceSettings settings,
                                                                              IceCallbacks callbacks);
  // Without close() first, the release still frees the agent's TURN allocations, with nobody waiting for it.
  ~IceAgent();
  IceAgent(const IceAgent&) = delete;
  IceAgent& operator=(const IceAgent&) = delete;

  const std::string& local_ufrag() const { return ufrag_; }
  const std::string& local_password() const { return password_; }

  velmora::Result<void, transport::IoError> gather();
  velmora::Result<void, transport::IoError> set_remote_credentials(const std::string& ufrag,
                                                                  const std::string& password);
  // One remote candidate: "candidate:..." with or without a leading "a=".
  velmora::Result<void, transport::IoError> add_remote_candidate(std::string_view candidate);
  // No more remote candidates will come.
  void remote_candidates_done();
  // One datagram on the selected pair; fails before a pair is usable. A pair that is not relayed sends on our own
  // duplicate of its socket, without libnice's lock; a relayed one through libnice (TURN frames it).
  velmora::Result<void, transport::IoError> send(std::span<const std::uint8_t> datagram);
  // The selected pair's local and remote candidate types ("host", "srflx", "prflx", "relay"), once connected.
  std::optional<std::pair<std::string, std::string>> selected_pair_types() const;
  // Stops every callback at once, then frees what the agent holds on TURN servers (a refresh with lifetime 0 for
  // each allocation) and releases the agent; `released` runs on the ICE thread once that is done. A relay left
  // without that refresh keeps its port on the server until the allocation expires. Later calls of the other
  // methods fail; a second close() only runs `released`.
  void close(std::function<void()> released);

  struct Native;

 private:
  IceAgent() = default;
  std::unique_ptr<Native> native_;
  std::string ufrag_;
  std::string password_;
};

}  // namespace service::webrtc
