#pragma once
// One secure session per (remote peer, network), shared by every path to that peer (the session filters of direct
// connections, the relay sessions), and the store that maps the pair to it.
//
// Sessions come out of handshakes. The responder decides, the initiator applies:
//   Join   (0) both keep the session they have (the initiator claimed the responder's generation);
//   Sync   (1) the initiator takes the responder's live root key and generation (relay handshakes only);
//   Create (2) both take a fresh root key.
// A direct-connection responder never hands out a live root key: it offers Join or Create and changes its store
// only once the handshake has authenticated the peer (offer_responder_session, then commit_responder_offer); a
// live session is then re-keyed in place, so the peer's other connections follow. A Create over a live session
// announces the next generation, so that a later Join cannot pair two different keys of one generation.
//
// Threads: any task may use the store and its sessions at once; a map operation locks one shard for its own
// duration; re-keying runs under the session's own locks while traffic continues.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "tarnwick/common/error.hpp"
#include "tarnwick/peers/secure_datagram.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/sharded_map.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::peers {

using StaticKey = std::array<std::uint8_t, 32>;

struct SessionKey {
  std::uint32_t peer_id = 0;
  std::string network_name;
  bool operator==(const SessionKey&) const = default;
};
struct SessionKeyHash {
  std::size_t operator()(const SessionKey& key) const {
    return std::hash<std::string>{}(key.network_name) * 31 + std::hash<std::uint32_t>{}(key.peer_id);
  }
};
// SessionKey { peer_id: 7, network_name: "net" }
std::string debug_string(const SessionKey& key);

enum class SessionAction : std::uint8_t { Join = 0, Sync = 1, Create = 2 };
std::string_view to_string(SessionAction action);
// The action of a wire value 0, 1 or 2.
std::optional<SessionAction> session_action_of(std::uint32_t value);

class PeerSession {
 public:
  PeerSession(std::uint32_t peer_id, std::optional<StaticKey> peer_static_pubkey, const RootKey& root_key,
              std::uint32_t session_generation, std::uint32_t send_epoch, std::string send_algorithm,
              std::string recv_algorithm, velmora::async::Clock& clock);

  std::uint32_t peer_id() const { return peer_id_; }
  std::optional<StaticKey> peer_static_pubkey() const;
  // Absent: ok, nothing recorded. Else equal to the recorded key, or recorded when none is: ok. A different key:
  // "peer static pubkey mismatch", the recorded key stays.
  velmora::Result<void, common::Error> check_peer_static_pubkey(const std::optional<StaticKey>& key);

  DatagramResult<void> encrypt_packet(std::uint8_t dir, tunnel::ZCPacket& packet) {
    return datagram_.encrypt(dir, packet);
  }
  DatagramResult<void> decrypt_packet(std::uint8_t dir, tunnel::ZCPacket& packet,
                                      FailureCounting counting = FailureCounting::Counted) {
    return datagram_.decrypt(dir, packet, counting);
  }
  SecureDatagramSession& datagram() { return datagram_; }
  const SecureDatagramSession& datagram() const { return datagram_; }
  bool is_invalid() const { return datagram_.is_invalidated(); }

 private:
  const std::uint32_t peer_id_;
  mutable std::shared_mutex peer_static_pubkey_mutex_;  // guards peer_static_pubkey_
  std::optional<StaticKey> peer_static_pubkey_;
  SecureDatagramSession datagram_;
};
using PeerSessionPtr = std::shared_ptr<PeerSession>;

// The responder's answer as the relay handshake uses it.
struct UpsertResponderResult {
  PeerSessionPtr session;
  std::uint32_t b_session_generation = 0;
  std::uint32_t initial_epoch = 0;
  std::optional<RootKey> root_key_32;
  SessionAction action = SessionAction::Create;
};

// What a direct-connection responder offers before the peer is authenticated (nothing is stored yet).
struct ResponderOffer {
  SessionAction action = SessionAction::Create;  // Join or Create
  std::uint32_t b_session_generation = 0;
  std::uint32_t initial_epoch = 0;
  std::optional<RootKey> root_key_32;  // Create only
  PeerSessionPtr joined;               // Join only: the live session
};

// A committed offer: the session, and whether the commit stored it (no valid session was under the key).
struct CommittedSession {
  PeerSessionPtr session;
  bool stored_new = false;
};

template <class T>
using SessionResult = velmora::Result<T, common::Error>;

class PeerSessionStore {
 public:
  // `clock` (its wall time) drives every session made here; it must outlive the store and its sessions.
  explicit PeerSessionStore(velmora::async::Clock& clock);
  PeerSessionStore(const PeerSessionStore&) = delete;
  PeerSessionStore& operator=(const PeerSessionStore&) = delete;

  // The valid session under `key`; an invalid one is removed and none answered.
  PeerSessionPtr get_session(const SessionKey& key);

  // Join when a valid session's generation equals the claimed one, Sync (the live root key) for another or no
  // claim, Create (a fresh key, stored at once, replacing an invalid session) without a valid session.
  SessionResult<UpsertResponderResult> upsert_responder_session(const SessionKey& key,
                                                                std::optional<std::uint32_t> a_session_generation,
                                                                const std::string& send_algorithm,
                                                                const std::string& recv_algorithm,
                                                                const std::optional<StaticKey>& peer_static_pubkey);

  // Join when a valid session's generation equals the claimed one, else Create with a fresh key; changes nothing.
  SessionResult<ResponderOffer> offer_responder_session(const SessionKey& key,
                                                        std::optional<std::uint32_t> a_session_generation,
                                                        const std::string& send_algorithm,
                                                        const std::string& recv_algorithm);
  // Applies an offer once the peer is authenticated: Join checks the peer's static key on the joined session;
  // Create re-keys a live session in place (algorithms and static key checked) or stores a new one.
  SessionResult<CommittedSession> commit_responder_offer(const SessionKey& key, const ResponderOffer& offer,
                                                         const std::string& send_algorithm,
                                                         const std::string& recv_algorithm,
                                                         const std::optional<StaticKey>& peer_static_pubkey);

  // The initiator's side of any of the three answers.
  SessionResult<PeerSessionPtr> apply_initiator_action(const SessionKey& key, SessionAction action,
                                                       std::uint32_t b_session_generation,
                                                       const std::optional<RootKey>& root_key_32,
                                                       std::uint32_t initial_epoch, const std::string& send_algorithm,
                                                       const std::string& recv_algorithm,
                                                       const std::optional<StaticKey>& peer_static_pubkey);

  // The periodic clean-up: drops every session nobody but the store holds; shrinks the map when more than 16
  // slots are free.
  void collect_unused();
  // The clean-up for one session at once: drops `session` from under `key` when nobody but the store holds it.
  // Another session under the key, or this one still held elsewhere, stays.
  void forget_unused(const SessionKey& key, const std::weak_ptr<PeerSession>& session);
  std::size_t len() const { return sessions_.len(); }

 private:
  PeerSessionPtr new_session(const SessionKey& key, const std::optional<StaticKey>& peer_static_pubkey,
                             const RootKey& root_key, std::uint32_t generation, std::uint32_t send_epoch,
                             const std::string& send_algorithm, const std::string& recv_algorithm);
  // The valid session under `key`, removing an invalid one.
  PeerSessionPtr valid_session(const SessionKey& key);

  velmora::async::Clock& clock_;
  velmora::async::ShardedMap<SessionKey, PeerSessionPtr, SessionKeyHash> sessions_;
};

// 32 bytes from the operating system's random source.
RootKey random_root_key();

}  // namespace tarnwick::peers
