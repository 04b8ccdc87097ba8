// The session store: the three answers of a responder, their application by an initiator, the direct responder's
// offer that changes nothing before authentication, static keys, invalid sessions and the clean-up.

#include <gtest/gtest.h>

#include "tarnwick/peers/peer_session.hpp"
#include "velmora/async/clock.hpp"

namespace {

using namespace tarnwick::peers;

// Drives the session store directly, without connections, and compares the action, generation,
// epoch, root key and session pointer of each answer. A test plays both roles: what the responder
// store returns is passed by hand to the initiator store, as a handshake would carry it. The
// responder has two ways in: upsert stores its result at once, while an offer leaves the store
// alone until it is committed. Equal session pointers show that a session was kept or re-keyed in
// place, so that its holders go on using it. Each test has stores of its own, so the shared key
// carries nothing between them.
const SessionKey kKey{7, "net"};
const std::string kAes = "aes-gcm";

// Every byte is b, so different arguments give different keys and equal arguments equal ones.
StaticKey static_key(std::uint8_t b) {
  StaticKey k;
  k.fill(b);
  return k;
}

// Made anew for each use, because encrypting and decrypting change the packet in place.
tarnwick::tunnel::ZCPacket sample_data_packet() {
  auto p = tarnwick::tunnel::ZCPacket::from_payload("data");
  p.fill_peer_manager_header(7, 3, tarnwick::tunnel::PacketType::Data);
  return p;
}

// Invalidates a session the way traffic does: ten packets that do not verify.
void invalidate(PeerSession& s) {
  for (int i = 0; i < 10; ++i) {
    auto p = tarnwick::tunnel::ZCPacket::from_payload(std::string(40, 'x'));
    p.fill_peer_manager_header(7, 3, tarnwick::tunnel::PacketType::Data);
    // Sets the flag straight in the header bytes, so the packet claims to be encrypted although
    // its 40 bytes were never sealed. The index has to hit the flags byte, or the packet would not
    // count as a failed verification.
    p.inner().bytes()[20 + 9] |= tarnwick::tunnel::FLAG_ENCRYPTED;
    (void)s.decrypt_packet(1, p);
  }
  // ASSERT_TRUE needs a function that returns void. On failure it leaves only this helper, not the
  // calling test.
  ASSERT_TRUE(s.is_invalid());
}

// The clock is declared first because both stores are built on it, and so it is also destroyed
// last.
struct Stores {
  velmora::async::ManualClock clock;
  PeerSessionStore responder{clock};
  PeerSessionStore initiator{clock};
};

TEST(PeerSessionStore, ResponderAnswersCreateThenJoinOrSync) {
  Stores s;
  // With nothing stored and no generation claimed, the answer is Create: generation 1, epoch 0 and
  // a new root key.
  auto created = s.responder.upsert_responder_session(kKey, std::nullopt, kAes, kAes, std::nullopt);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->action, SessionAction::Create);
  EXPECT_EQ(created->b_session_generation, 1u);
  EXPECT_EQ(created->initial_epoch, 0u);
  ASSERT_TRUE(created->root_key_32);
  EXPECT_EQ(s.responder.get_session(kKey), created->session);

  // The claimed generation 1 equals the stored one, so the peer already has the key and the answer
  // carries none.
  auto join = s.responder.upsert_responder_session(kKey, 1, kAes, kAes, std::nullopt);
  ASSERT_TRUE(join);
  EXPECT_EQ(join->action, SessionAction::Join);
  EXPECT_EQ(join->initial_epoch, 0u);
  EXPECT_FALSE(join->root_key_32);

  // No claim and the claim 5 both differ from the stored generation 1. The answer is then Sync,
  // which hands over the existing key and generation, so the initiator catches up and the
  // responder's session stays as it is.
  for (std::optional<std::uint32_t> claim : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{5}}) {
    auto sync = s.responder.upsert_responder_session(kKey, claim, kAes, kAes, std::nullopt);
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->action, SessionAction::Sync);
    EXPECT_EQ(sync->b_session_generation, 1u);
    EXPECT_EQ(sync->initial_epoch, created->session->datagram().next_initial_epoch());
    EXPECT_EQ(sync->root_key_32, created->root_key_32);
    EXPECT_EQ(sync->session, created->session);  // unchanged, not replaced
  }
}

// An invalid session still counts in len until a lookup meets it, so len goes from 1 to 0 across
// get_session.
TEST(PeerSessionStore, AnInvalidSessionIsReplacedByCreateAndNeverAnswered) {
  Stores s;
  auto first = s.responder.upsert_responder_session(kKey, std::nullopt, kAes, kAes, std::nullopt);
  invalidate(*first->session);
  EXPECT_EQ(s.responder.len(), 1u);
  EXPECT_EQ(s.responder.get_session(kKey), nullptr);
  EXPECT_EQ(s.responder.len(), 0u);  // the lookup removed it
  // The claim 1 matches the generation of the removed session, yet the answer is Create, because
  // nothing is stored to join.
  auto second = s.responder.upsert_responder_session(kKey, 1, kAes, kAes, std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->action, SessionAction::Create);
  // first still holds the old session, so its address cannot have been reused and the comparison
  // is meaningful.
  EXPECT_NE(second->session, first->session);
  EXPECT_NE(second->root_key_32, first->root_key_32);
}

TEST(PeerSessionStore, InitiatorAppliesEachAnswer) {
  Stores s;
  auto created = s.responder.upsert_responder_session(kKey, std::nullopt, kAes, kAes, std::nullopt);
  // Takes over the responder's generation 1, epoch 0 and root key, which is what lets the two
  // sessions open each other's packets.
  auto mine = s.initiator.apply_initiator_action(kKey, SessionAction::Create, 1, created->root_key_32, 0, kAes, kAes,
                                                 std::nullopt);
  ASSERT_TRUE(mine);
  // The two sessions speak: a packet sealed by one opens at the other.
  auto p = sample_data_packet();
  ASSERT_TRUE((*mine)->encrypt_packet(1, p));
  ASSERT_TRUE(created->session->decrypt_packet(1, p));

  auto join = s.initiator.apply_initiator_action(kKey, SessionAction::Join, 1, std::nullopt, 0, kAes, kAes,
                                                 std::nullopt);
  ASSERT_TRUE(join);
  EXPECT_EQ(*join, *mine);
  // The initiator holds generation 1, so a Join for generation 2 is refused instead of using a key
  // that may differ. For peer 9 below there is no session to join at all.
  EXPECT_EQ(s.initiator.apply_initiator_action(kKey, SessionAction::Join, 2, std::nullopt, 0, kAes, kAes,
                                               std::nullopt)
                .error()
                .message(),
            "JOIN generation mismatch");
  EXPECT_EQ(s.initiator.apply_initiator_action({9, "net"}, SessionAction::Join, 1, std::nullopt, 0, kAes, kAes,
                                               std::nullopt)
                .error()
                .message(),
            "no local session for JOIN");
  // Only Join can do without a root key, since it reuses a stored session. Sync and Create are
  // refused without one, and the lookup for peer 9 after the loop shows that no half-made entry
  // stays behind.
  for (SessionAction a : {SessionAction::Sync, SessionAction::Create}) {
    auto missing = s.initiator.apply_initiator_action({9, "net"}, a, 1, std::nullopt, 0, kAes, kAes, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "missing root_key");
  }
  EXPECT_EQ(s.initiator.get_session({9, "net"}), nullptr);
}

// Of the three combinations only Sync with an unchanged key opens the grace period. A new key, or
// Create even with the same key, leaves the expiry at 0, which means no grace.
TEST(PeerSessionStore, SyncWithTheSameRootKeyKeepsReceiveStateForTheGrace) {
  struct Case {
    SessionAction action;
    bool same_key;
    bool grace;
  };
  for (Case c : {Case{SessionAction::Sync, true, true}, Case{SessionAction::Sync, false, false},
                 Case{SessionAction::Create, true, false}}) {
    Stores s;
    const RootKey k1 = random_root_key();
    auto session = s.initiator.apply_initiator_action(kKey, SessionAction::Create, 1, k1, 0, kAes, kAes, std::nullopt);
    const RootKey k2 = c.same_key ? k1 : random_root_key();
    // Generation 4 and epoch 6 differ from the first call's 1 and 0, so the checks below show that
    // both values were really taken over.
    auto again = s.initiator.apply_initiator_action(kKey, c.action, 4, k2, 6, kAes, kAes, std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *session);  // re-keyed in place
    EXPECT_EQ((*again)->datagram().session_generation(), 4u);
    EXPECT_EQ((*again)->datagram().send_epoch(), 6u);
    EXPECT_EQ((*again)->datagram().sync_rx_grace_expires_at_ms() != 0, c.grace);
  }
}

TEST(PeerSessionStore, AlgorithmsMustMatchAndTaillessCiphersAreRefused) {
  Stores s;
  ASSERT_TRUE(s.responder.upsert_responder_session(kKey, std::nullopt, kAes, kAes, std::nullopt));
  EXPECT_EQ(s.responder.upsert_responder_session(kKey, 1, "aes-256-gcm", kAes, std::nullopt).error().message(),
            "encrypt algorithm not same");
  // Algorithm names are compared as exact text: "AES-GCM" differs from the stored "aes-gcm" only
  // in case and is refused. The call before it varies the other algorithm argument, so both
  // positions are covered.
  EXPECT_EQ(s.responder.upsert_responder_session(kKey, 1, kAes, "AES-GCM", std::nullopt).error().message(),
            "encrypt algorithm not same");
  // Peer 8 has no session yet, so the refusal comes from the cipher itself and not from a mismatch
  // with a stored one. The responder gets "xor" in one position and the initiator in the other.
  EXPECT_FALSE(s.responder.upsert_responder_session({8, "net"}, std::nullopt, "xor", kAes, std::nullopt));
  EXPECT_FALSE(s.initiator.apply_initiator_action({8, "net"}, SessionAction::Create, 1, random_root_key(), 0, kAes,
                                                  "xor", std::nullopt));
  EXPECT_EQ(s.initiator.len(), 0u);
}

TEST(PeerSessionStore, StaticKeysAreRecordedOnceAndChecked) {
  Stores s;
  auto created = s.responder.upsert_responder_session(kKey, std::nullopt, kAes, kAes, std::nullopt);
  PeerSession& session = *created->session;
  EXPECT_FALSE(session.peer_static_pubkey());
  // A check without a key passes and records nothing. The first real key passes too and is
  // recorded; from then on only that key or none is accepted, and a refused key does not replace
  // it.
  EXPECT_TRUE(session.check_peer_static_pubkey(std::nullopt));
  EXPECT_TRUE(session.check_peer_static_pubkey(static_key(1)));
  EXPECT_EQ(session.peer_static_pubkey(), static_key(1));
  EXPECT_TRUE(session.check_peer_static_pubkey(static_key(1)));
  EXPECT_TRUE(session.check_peer_static_pubkey(std::nullopt));
  EXPECT_EQ(session.check_peer_static_pubkey(static_key(2)).error().message(), "peer static pubkey mismatch");
  EXPECT_EQ(session.peer_static_pubkey(), static_key(1));
  // The upsert runs the same check, so a claim that would otherwise be a Join (1 against
  // generation 1) fails on the wrong static key.
  EXPECT_EQ(s.responder.upsert_responder_session(kKey, 1, kAes, kAes, static_key(3)).error().message(),
            "peer static pubkey mismatch");
}

TEST(PeerSessionStore, DirectOfferChangesNothingUntilItIsCommitted) {
  Stores s;
  auto offer = s.responder.offer_responder_session(kKey, std::nullopt, kAes, kAes);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->action, SessionAction::Create);
  EXPECT_EQ(offer->b_session_generation, 1u);
  // The offer exists only in the returned value; the store is still empty.
  EXPECT_EQ(s.responder.len(), 0u);
  // The peer's static key comes in here and not with the offer, so the check against a recorded
  // key happens at the commit.
  auto stored = s.responder.commit_responder_offer(kKey, *offer, kAes, kAes, static_key(1));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->stored_new);
  const PeerSessionPtr committed = stored->session;
  EXPECT_EQ(s.responder.get_session(kKey), committed);
  EXPECT_EQ(committed->datagram().current_root_key(), *offer->root_key_32);

  // A live session is never handed out: another claim gets Create with a fresh key and the next generation, and
  // the live session keeps its key until the commit re-keys it in place.
  const RootKey live_key = committed->datagram().current_root_key();
  // The claim 9 does not match generation 1. Where upsert would answer Sync with the live key, the
  // offer proposes generation 1 + 1 = 2 with a key of its own.
  auto fresh = s.responder.offer_responder_session(kKey, 9, kAes, kAes);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->action, SessionAction::Create);
  EXPECT_EQ(fresh->b_session_generation, 2u);
  EXPECT_NE(fresh->root_key_32, live_key);
  EXPECT_EQ(committed->datagram().current_root_key(), live_key);
  // The session recorded static key 1 at the first commit, so key 2 is refused before anything is
  // re-keyed. The same offer is still good for the commit with the right key below.
  EXPECT_EQ(s.responder.commit_responder_offer(kKey, *fresh, kAes, kAes, static_key(2)).error().message(),
            "peer static pubkey mismatch");
  EXPECT_EQ(committed->datagram().current_root_key(), live_key);
  auto rekeyed = s.responder.commit_responder_offer(kKey, *fresh, kAes, kAes, static_key(1));
  ASSERT_TRUE(rekeyed);
  EXPECT_EQ(rekeyed->session, committed);
  EXPECT_FALSE(rekeyed->stored_new);
  EXPECT_EQ(committed->datagram().current_root_key(), *fresh->root_key_32);
  EXPECT_EQ(committed->datagram().session_generation(), 2u);

  // After the commit the live generation is 2, so the claim 2 matches. The Join offer carries no
  // key and points to the live session through joined.
  auto join = s.responder.offer_responder_session(kKey, 2, kAes, kAes);
  ASSERT_TRUE(join);
  EXPECT_EQ(join->action, SessionAction::Join);
  EXPECT_FALSE(join->root_key_32);
  EXPECT_EQ(join->joined, committed);
}

TEST(PeerSessionStore, CleanUpDropsSessionsNobodyElseHolds) {
  Stores s;
  PeerSessionPtr held;
  for (std::uint32_t id = 1; id <= 40; ++id) {
    auto r = s.responder.upsert_responder_session({id, "net"}, std::nullopt, kAes, kAes, std::nullopt);
    // r is gone at the end of each round, so the store alone holds 39 of the sessions. Session 3
    // is also held here, which makes it the one that collect_unused leaves.
    if (id == 3) held = r->session;
  }
  EXPECT_EQ(s.responder.len(), 40u);
  s.responder.collect_unused();
  EXPECT_EQ(s.responder.len(), 1u);
  EXPECT_EQ(s.responder.get_session({3, "net"}), held);
}

// Forgetting one session at once (a refused connection's) takes it only while nobody but the store holds it, and
// never another session stored under its key meanwhile.
TEST(PeerSessionStore, ForgettingOneSessionTakesItOnlyWhenNobodyElseHoldsIt) {
  Stores s;
  // Offers and commits a new session for the id and returns it. The lambda's own references end
  // with the call, so a caller that keeps only a weak_ptr leaves the store as the sole holder.
  auto store_one = [&](std::uint32_t id) {
    auto offer = s.responder.offer_responder_session({id, "net"}, std::nullopt, kAes, kAes);
    EXPECT_TRUE(offer);
    auto stored = s.responder.commit_responder_offer({id, "net"}, *offer, kAes, kAes, static_key(1));
    EXPECT_TRUE(stored && stored->stored_new);
    return stored->session;
  };
  // Unheld: gone.
  std::weak_ptr<PeerSession> unheld = store_one(1);
  s.responder.forget_unused({1, "net"}, unheld);
  EXPECT_FALSE(s.responder.get_session({1, "net"}));
  // Still held by a connection: stays.
  PeerSessionPtr held = store_one(2);
  s.responder.forget_unused({2, "net"}, held);
  EXPECT_EQ(s.responder.get_session({2, "net"}), held);
  // Another session under the key than the one named: stays, also when unheld.
  std::weak_ptr<PeerSession> gone = store_one(3);
  // The lookup's temporary pointer is gone at the end of this statement, so collect_unused then
  // finds the session unheld and drops it. That leaves gone expired and frees the key for later.
  EXPECT_TRUE(s.responder.get_session({3, "net"}));
  s.responder.collect_unused();
  std::weak_ptr<PeerSession> later = store_one(3);
  // gone names the earlier session under this key, and later is a different one. The call compares
  // sessions and not just keys, so later stays although only the store holds it.
  s.responder.forget_unused({3, "net"}, gone);
  EXPECT_EQ(s.responder.get_session({3, "net"}), later.lock());
  // Under another key: stays.
  s.responder.forget_unused({4, "net"}, later);
  // Here the session was the right one but the key, peer 4, was not; the entry under peer 3 is
  // untouched.
  EXPECT_EQ(s.responder.get_session({3, "net"}), later.lock());
}

TEST(PeerSessionStore, KeysPrintTheirFields) {
  // The quote inside the network name comes out escaped, so the printed name still has clear ends.
  EXPECT_EQ(debug_string(SessionKey{7, "n\"et"}), "SessionKey { peer_id: 7, network_name: \"n\\\"et\" }");
  EXPECT_EQ(session_action_of(2), SessionAction::Create);
  // 3 stands for no action and gives an empty result, so an unknown number is not turned into one
  // of the three answers.
  EXPECT_FALSE(session_action_of(3));
}

}  // namespace
