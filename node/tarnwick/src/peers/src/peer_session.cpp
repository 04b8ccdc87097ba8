#include "tarnwick/peers/peer_session.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "velmora/base/debug_quote.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::peers {

namespace {

constexpr std::string_view kLogTarget = "tarnwick::peers::peer_session";

common::Error fail(common::StaticText text) { return common::Error::from_static(text); }

// Names are compared byte for byte; a cipher that appends no tail cannot carry secure datagrams.
velmora::Result<void, common::Error> check_algorithms(const PeerSession& session, const std::string& send,
                                                      const std::string& recv) {
  if (session.datagram().send_cipher_algorithm() != send || session.datagram().recv_cipher_algorithm() != recv) {
    return velmora::err(fail("encrypt algorithm not same"));
  }
  return {};
}

velmora::Result<void, common::Error> check_tail(const std::string& send, const std::string& recv) {
  if (algorithm_lacks_tail(send) || algorithm_lacks_tail(recv)) {
    return velmora::err(fail("encrypt algorithm without authentication tail cannot carry a secure session"));
  }
  return {};
}

std::string optional_u32(std::optional<std::uint32_t> v) { return v ? "Some(" + std::to_string(*v) + ")" : "None"; }

std::string key_presence(const std::optional<StaticKey>& key) { return key ? "Some(32 bytes)" : "None"; }

// The generation a Create announces: the next one after a live session's, never 0; 1 without one.
std::uint32_t next_generation(const PeerSessionPtr& live) {
  if (!live) return 1;
  const std::uint32_t next = live->datagram().session_generation() + 1;
  return next == 0 ? 1 : next;
}

}  // namespace

std::string debug_string(const SessionKey& key) {
  return "SessionKey { peer_id: " + std::to_string(key.peer_id) +
         ", network_name: " + velmora::quote_debug(key.network_name) + " }";
}

std::string_view to_string(SessionAction action) {
  switch (action) {
    case SessionAction::Join: return "Join";
    case SessionAction::Sync: return "Sync";
    case SessionAction::Create: return "Create";
  }
  return "Unknown";
}

std::optional<SessionAction> session_action_of(std::uint32_t value) {
  if (value > 2) return std::nullopt;
  return static_cast<SessionAction>(value);
}

RootKey random_root_key() {
  RootKey key;
  // A session key that is not random would be a key an observer may know: no session without one.
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) std::abort();
  return key;
}

PeerSession::PeerSession(std::uint32_t peer_id, std::optional<StaticKey> peer_static_pubkey, const RootKey& root_key,
                         std::uint32_t session_generation, std::uint32_t send_epoch, std::string send_algorithm,
                         std::string recv_algorithm, velmora::async::Clock& clock)
    : peer_id_(peer_id), peer_static_pubkey_(peer_static_pubkey),
      datagram_(root_key, session_generation, send_epoch, std::move(send_algorithm), std::move(recv_algorithm), clock) {}

std::optional<StaticKey> PeerSession::peer_static_pubkey() const {
  std::shared_lock lock(peer_static_pubkey_mutex_);
  return peer_static_pubkey_;
}

velmora::Result<void, common::Error> PeerSession::check_peer_static_pubkey(const std::optional<StaticKey>& key) {
  if (!key) return {};
  std::unique_lock lock(peer_static_pubkey_mutex_);
  if (peer_static_pubkey_) {
    if (CRYPTO_memcmp(peer_static_pubkey_->data(), key->data(), key->size()) != 0) {
      return velmora::err(fail("peer static pubkey mismatch"));
    }
    return {};
  }
  peer_static_pubkey_ = key;
  return {};
}

PeerSessionStore::PeerSessionStore(velmora::async::Clock& clock) : clock_(clock) {}

PeerSessionPtr PeerSessionStore::new_session(const SessionKey& key, const std::optional<StaticKey>& peer_static_pubkey,
                                             const RootKey& root_key, std::uint32_t generation,
                                             std::uint32_t send_epoch, const std::string& send_algorithm,
                                             const std::string& recv_algorithm) {
  return std::make_shared<PeerSession>(key.peer_id, peer_static_pubkey, root_key, generation, send_epoch,
                                       send_algorithm, recv_algorithm, clock_);
}

PeerSessionPtr PeerSessionStore::valid_session(const SessionKey& key) {
  auto found = sessions_.get(key);
  if (!found) return nullptr;
  if ((*found)->is_invalid()) {
    const PeerSession* invalid = found->get();
    (void)sessions_.remove_if(key, [invalid](const PeerSessionPtr& s) { return s.get() == invalid; });
    return nullptr;
  }
  return *found;
}

PeerSessionPtr PeerSessionStore::get_session(const SessionKey& key) { return valid_session(key); }

SessionResult<UpsertResponderResult> PeerSessionStore::upsert_responder_session(
    const SessionKey& key, std::optional<std::uint32_t> a_session_generation, const std::string& send_algorithm,
    const std::string& recv_algorithm, const std::optional<StaticKey>& peer_static_pubkey) {
  // The fields are built only for a sink that wants them (a handshake runs this every time).
  if (velmora::log::enabled(velmora::log::Level::Info, kLogTarget)) {
    velmora::log::event(velmora::log::Level::Info, kLogTarget, "upsert_responder_session " + debug_string(key),
                        {{"a_session_generation", optional_u32(a_session_generation)},
                         {"send_algorithm", send_algorithm},
                         {"recv_algorithm", recv_algorithm},
                         {"peer_static_pubkey", key_presence(peer_static_pubkey)}});
  }
  VELMORA_TRY_VOID(check_tail(send_algorithm, recv_algorithm));
  if (PeerSessionPtr live = valid_session(key)) {
    VELMORA_TRY_VOID(check_algorithms(*live, send_algorithm, recv_algorithm));
    VELMORA_TRY_VOID(live->check_peer_static_pubkey(peer_static_pubkey));
    const std::uint32_t generation = live->datagram().session_generation();
    if (a_session_generation && *a_session_generation == generation) {
      return UpsertResponderResult{live, generation, 0, std::nullopt, SessionAction::Join};
    }
    return UpsertResponderResult{live, generation, live->datagram().next_initial_epoch(),
                                 live->datagram().current_root_key(), SessionAction::Sync};
  }
  const RootKey root = random_root_key();
  PeerSessionPtr created = new_session(key, peer_static_pubkey, root, 1, 0, send_algorithm, recv_algorithm);
  (void)sessions_.insert(key, created);
  return UpsertResponderResult{created, 1, 0, root, SessionAction::Create};
}

SessionResult<ResponderOffer> PeerSessionStore::offer_responder_session(
    const SessionKey& key, std::optional<std::uint32_t> a_session_generation, const std::string& send_algorithm,
    const std::string& recv_algorithm) {
  // The fields are built only for a sink that wants them (a handshake runs this every time).
  if (velmora::log::enabled(velmora::log::Level::Info, kLogTarget)) {
    velmora::log::event(velmora::log::Level::Info, kLogTarget, "upsert_responder_session " + debug_string(key),
                        {{"a_session_generation", optional_u32(a_session_generation)},
                         {"send_algorithm", send_algorithm},
                         {"recv_algorithm", recv_algorithm},
                         {"peer_static_pubkey", "None"}});
  }
  VELMORA_TRY_VOID(check_tail(send_algorithm, recv_algorithm));
  PeerSessionPtr live = valid_session(key);
  if (live) {
    VELMORA_TRY_VOID(check_algorithms(*live, send_algorithm, recv_algorithm));
    const std::uint32_t generation = live->datagram().session_generation();
    if (a_session_generation && *a_session_generation == generation) {
      return ResponderOffer{SessionAction::Join, generation, 0, std::nullopt, live};
    }
  }
  return ResponderOffer{SessionAction::Create, next_generation(live), 0, random_root_key(), nullptr};
}

SessionResult<CommittedSession> PeerSessionStore::commit_responder_offer(
    const SessionKey& key, const ResponderOffer& offer, const std::string& send_algorithm,
    const std::string& recv_algorithm, const std::optional<StaticKey>& peer_static_pubkey) {
  if (offer.action == SessionAction::Join) {
    if (!offer.joined || offer.joined->is_invalid()) return velmora::err(fail("session invalidated"));
    VELMORA_TRY_VOID(offer.joined->check_peer_static_pubkey(peer_static_pubkey));
    return CommittedSession{offer.joined, false};
  }
  if (!offer.root_key_32) return velmora::err(fail("missing root_key"));
  PeerSessionPtr created;
  PeerSessionPtr entry = sessions_.get_or_insert_with(key, [&] {
    created = new_session(key, peer_static_pubkey, *offer.root_key_32, offer.b_session_generation,
                          offer.initial_epoch, send_algorithm, recv_algorithm);
    return created;
  });
  if (entry == created) return CommittedSession{entry, true};
  if (entry->is_invalid()) {
    // An invalid session gives way to the new one.
    created = new_session(key, peer_static_pubkey, *offer.root_key_32, offer.b_session_generation,
                          offer.initial_epoch, send_algorithm, recv_algorithm);
    (void)sessions_.insert(key, created);
    return CommittedSession{created, true};
  }
  VELMORA_TRY_VOID(check_algorithms(*entry, send_algorithm, recv_algorithm));
  VELMORA_TRY_VOID(entry->check_peer_static_pubkey(peer_static_pubkey));
  entry->datagram().rekey(*offer.root_key_32, offer.b_session_generation, offer.initial_epoch, false);
  return CommittedSession{entry, false};
}

SessionResult<PeerSessionPtr> PeerSessionStore::apply_initiator_action(
    const SessionKey& key, SessionAction action, std::uint32_t b_session_generation,
    const std::optional<RootKey>& root_key_32, std::uint32_t initial_epoch, const std::string& send_algorithm,
    const std::string& recv_algorithm, const std::optional<StaticKey>& peer_static_pubkey) {
  // The fields are built only for a sink that wants them (a handshake runs this every time).
  if (velmora::log::enabled(velmora::log::Level::Info, kLogTarget)) {
    velmora::log::event(velmora::log::Level::Info, kLogTarget, "apply_initiator_action " + debug_string(key),
                        {{"action", std::string(to_string(action))},
                         {"b_session_generation", std::to_string(b_session_generation)},
                         {"initial_epoch", std::to_string(initial_epoch)},
                         {"send_algorithm", send_algorithm},
                         {"recv_algorithm", recv_algorithm},
                         {"peer_static_pubkey", key_presence(peer_static_pubkey)}});
  }
  VELMORA_TRY_VOID(check_tail(send_algorithm, recv_algorithm));
  if (action == SessionAction::Join) {
    PeerSessionPtr live = valid_session(key);
    if (!live) return velmora::err(fail("no local session for JOIN"));
    VELMORA_TRY_VOID(check_algorithms(*live, send_algorithm, recv_algorithm));
    VELMORA_TRY_VOID(live->check_peer_static_pubkey(peer_static_pubkey));
    if (live->datagram().session_generation() != b_session_generation) {
      return velmora::err(fail("JOIN generation mismatch"));
    }
    return live;
  }
  if (!root_key_32) return velmora::err(fail("missing root_key"));
  (void)valid_session(key);  // an invalid session found here leaves the store
  PeerSessionPtr created;
  PeerSessionPtr entry = sessions_.get_or_insert_with(key, [&] {
    created = new_session(key, peer_static_pubkey, *root_key_32, b_session_generation, initial_epoch,
                          send_algorithm, recv_algorithm);
    return created;
  });
  if (entry == created) return entry;
  VELMORA_TRY_VOID(check_algorithms(*entry, send_algorithm, recv_algorithm));
  VELMORA_TRY_VOID(entry->check_peer_static_pubkey(peer_static_pubkey));
  const RootKey current = entry->datagram().current_root_key();
  const bool keep_rx = action == SessionAction::Sync &&
                       CRYPTO_memcmp(current.data(), root_key_32->data(), current.size()) == 0;
  entry->datagram().rekey(*root_key_32, b_session_generation, initial_epoch, keep_rx);
  return entry;
}

void PeerSessionStore::collect_unused() {
  (void)sessions_.retain([](const SessionKey&, PeerSessionPtr& session) { return session.use_count() > 1; });
  const auto room = sessions_.room();
  if (room.buckets > room.entries + 16) sessions_.shrink();
}

void PeerSessionStore::forget_unused(const SessionKey& key, const std::weak_ptr<PeerSession>& session) {
  // Under the shard's lock a count of 1 cannot grow: only the store holds the session, and the store is locked.
  (void)sessions_.remove_if(key, [&session](const PeerSessionPtr& s) {
    return !s.owner_before(session) && !session.owner_before(s) && s.use_count() == 1;
  });
}

}  // namespace tarnwick::peers
