// The secure datagram rules on a manual clock: epochs and rotation, replay windows, look-ahead, idle expiry, the
// re-sync grace, self-invalidation, and the nonce rule across re-keys.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tarnwick/peers/secure_datagram.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/base/byte_order.hpp"
#include "velmora/log/capture.hpp"

#include "secure_datagram_test_support.hpp"

namespace {

using namespace tarnwick::peers;
using tarnwick::tunnel::ZCPacket;
using std::chrono::milliseconds;

using tarnwick::peers::peer_testing::key_of;

ZCPacket packet(std::string_view payload = "hello, peer") {
  ZCPacket p = ZCPacket::from_payload(payload);
  p.fill_peer_manager_header(7, 3, tarnwick::tunnel::PacketType::Data);
  return p;
}

std::uint32_t epoch_of(const ZCPacket& p) {
  auto pl = p.payload();
  return velmora::load_be32(pl.data() + pl.size() - 12);
}
std::uint64_t seq_of(const ZCPacket& p) {
  auto pl = p.payload();
  return velmora::load_be64(pl.data() + pl.size() - 8);
}

ZCPacket copy_of(const ZCPacket& p) { return ZCPacket(tarnwick::tunnel::ByteBuf::copy_from(p.bytes()), p.kind()); }

struct Pair {
  velmora::async::ManualClock clock;
  SecureDatagramSession sender{key_of(1), 1, 0, "aes-gcm", "aes-gcm", clock};
  SecureDatagramSession receiver{key_of(1), 1, 0, "aes-gcm", "aes-gcm", clock};
  static constexpr std::uint8_t kDir = 1;  // sender 7 >= receiver 3

  ZCPacket sealed(std::string_view text = "hello, peer") {
    ZCPacket p = packet(text);
    EXPECT_TRUE(sender.encrypt(kDir, p));
    return p;
  }
  bool opens(ZCPacket p) { return bool(receiver.decrypt(kDir, p)); }
  DatagramDrop refusal(ZCPacket p) {
    auto r = receiver.decrypt(kDir, p);
    EXPECT_FALSE(r);
    return r ? DatagramDrop::Count : r.error().reason;
  }
};

TEST(SecureDatagram, DirectionBytesAgreeAtBothEnds) {
  EXPECT_EQ(direction_of(7, 3), 1);
  EXPECT_EQ(direction_of(3, 7), 0);
  EXPECT_EQ(direction_of(5, 5), 1);
  EXPECT_EQ(direction_of(0x80000000u, 1), 1);  // unsigned comparison
}

TEST(SecureDatagram, FirstPacketUsesTheInitialEpochAndSequenceZero) {
  velmora::async::ManualClock clock;
  SecureDatagramSession sender(key_of(1), 1, 41, "aes-gcm", "aes-gcm", clock);
  SecureDatagramSession receiver(key_of(1), 1, 0, "aes-gcm", "aes-gcm", clock);
  ZCPacket p = packet("payload");
  ASSERT_TRUE(sender.encrypt(1, p));
  EXPECT_EQ(p.payload().size(), 7 + kSecureTailLen);
  EXPECT_EQ(epoch_of(p), 41u);
  EXPECT_EQ(seq_of(p), 0u);
  EXPECT_TRUE(p.peer_manager_header()->flags & tarnwick::tunnel::FLAG_ENCRYPTED);
  ASSERT_TRUE(receiver.decrypt(1, p));
  EXPECT_EQ(std::string(p.payload().begin(), p.payload().end()), "payload");
  EXPECT_FALSE(p.peer_manager_header()->flags & tarnwick::tunnel::FLAG_ENCRYPTED);
  auto slots = receiver.rx_slots(1);
  EXPECT_TRUE(slots[0].valid);
  EXPECT_EQ(slots[0].epoch, 41u);
  // The other direction has its own key: a packet sealed for direction 1 does not open as direction 0.
  ZCPacket q = packet();
  ASSERT_TRUE(sender.encrypt(1, q));
  EXPECT_FALSE(receiver.decrypt(0, q));
}

TEST(SecureDatagram, EpochRotatesByCountAndByAgeAndSequenceKeepsCounting) {
  Pair pair;
  for (std::uint64_t i = 0; i < kEpochPacketLimit; ++i) {
    ZCPacket p = packet("x");
    ASSERT_TRUE(pair.sender.encrypt(Pair::kDir, p));
    if (i == 0 || i + 1 == kEpochPacketLimit) {
      EXPECT_EQ(epoch_of(p), 0u);
      EXPECT_EQ(seq_of(p), i);
    }
  }
  ZCPacket next = pair.sealed();
  EXPECT_EQ(epoch_of(next), 1u);
  EXPECT_EQ(seq_of(next), kEpochPacketLimit);
  pair.clock.advance(milliseconds(kEpochAgeLimitMs - 1));
  EXPECT_EQ(epoch_of(pair.sealed()), 1u);
  pair.clock.advance(milliseconds(1));
  ZCPacket aged = pair.sealed();
  EXPECT_EQ(epoch_of(aged), 2u);
  EXPECT_EQ(seq_of(aged), kEpochPacketLimit + 2);
}

TEST(SecureDatagram, ReplayWindowAcceptsEachSequenceOnceWithin256) {
  ReplayWindow256 w;
  EXPECT_TRUE(w.check_and_mark(1000));
  EXPECT_FALSE(w.check_and_mark(1000));
  EXPECT_TRUE(w.check(1000 - 255));
  EXPECT_TRUE(w.check_and_mark(1000 - 255));
  EXPECT_FALSE(w.check_and_mark(1000 - 255));
  EXPECT_FALSE(w.check(1000 - 256));
  EXPECT_FALSE(w.check_and_mark(1000 - 256));
  // Moving up keeps the marks that are still in range, at their new places.
  EXPECT_TRUE(w.check_and_mark(1100));
  EXPECT_FALSE(w.check_and_mark(1000));
  EXPECT_TRUE(w.check_and_mark(999));
  EXPECT_FALSE(w.check(1000 - 255));  // now 355 below the top
  // A jump beyond the window clears it.
  EXPECT_TRUE(w.check_and_mark(5000));
  EXPECT_TRUE(w.check_and_mark(5000 - 200));
  EXPECT_FALSE(w.check_and_mark(1100));
}

TEST(SecureDatagram, ReceiverAcceptsUpToThreeEpochsAheadAndThePreviousEpoch) {
  struct Case {
    std::uint32_t epoch;
    bool opens;
  };
  // The receiver has seen epoch 10 (slot 0) and its own send epoch is 0.
  const Case cases[] = {{13, true}, {14, false}, {9, false}, {11, true}};
  for (const Case& c : cases) {
    velmora::async::ManualClock clock;
    SecureDatagramSession receiver(key_of(1), 1, 0, "aes-gcm", "aes-gcm", clock);
    SecureDatagramSession at10(key_of(1), 1, 10, "aes-gcm", "aes-gcm", clock);
    ZCPacket first = packet();
    ASSERT_TRUE(at10.encrypt(1, first));
    ASSERT_TRUE(receiver.decrypt(1, first));
    SecureDatagramSession sender(key_of(1), 1, c.epoch, "aes-gcm", "aes-gcm", clock);
    ZCPacket p = packet();
    ASSERT_TRUE(sender.encrypt(1, p));
    auto r = receiver.decrypt(1, p);
    EXPECT_EQ(bool(r), c.opens) << "epoch " << c.epoch;
    if (!r) {
      EXPECT_EQ(r.error().reason, DatagramDrop::Replay);
    }
  }
  // After 10 then 12, epoch 10 is the previous epoch (slot 1) and still opens; 11 is below the current one.
  velmora::async::ManualClock clock;
  SecureDatagramSession receiver(key_of(1), 1, 0, "aes-gcm", "aes-gcm", clock);
  for (std::uint32_t e : {10u, 12u}) {
    SecureDatagramSession s(key_of(1), 1, e, "aes-gcm", "aes-gcm", clock);
    ZCPacket p = packet();
    ASSERT_TRUE(s.encrypt(1, p));
    ASSERT_TRUE(receiver.decrypt(1, p));
  }
  SecureDatagramSession s10(key_of(1), 1, 10, "aes-gcm", "aes-gcm", clock);
  ZCPacket skip = packet();
  ASSERT_TRUE(s10.encrypt(1, skip));  // sequence 0 of epoch 10 was seen: refused
  EXPECT_EQ(receiver.decrypt(1, skip).error().reason, DatagramDrop::Replay);
  ZCPacket second = packet();
  ASSERT_TRUE(s10.encrypt(1, second));  // sequence 1 is new
  EXPECT_TRUE(receiver.decrypt(1, second));
  SecureDatagramSession s11(key_of(1), 1, 11, "aes-gcm", "aes-gcm", clock);
  ZCPacket eleven = packet();
  ASSERT_TRUE(s11.encrypt(1, eleven));
  EXPECT_EQ(receiver.decrypt(1, eleven).error().reason, DatagramDrop::Replay);
}

TEST(SecureDatagram, ReplaysAreRefusedAndCountedWhileTheSessionStaysValid) {
  Pair pair;
  ZCPacket p = pair.sealed();
  ZCPacket again = copy_of(p);
  EXPECT_TRUE(pair.opens(std::move(p)));
  EXPECT_EQ(pair.refusal(std::move(again)), DatagramDrop::Replay);
  EXPECT_EQ(pair.receiver.drops().get(DatagramDrop::Replay), 1u);
  EXPECT_EQ(pair.receiver.consecutive_decrypt_failures(), 0u);
  EXPECT_FALSE(pair.receiver.is_invalidated());
  // Two copies decrypted one after the other: the first passes, the commit refuses the second.
  ZCPacket q = pair.sealed();
  ZCPacket q2 = copy_of(q);
  EXPECT_TRUE(pair.opens(std::move(q)));
  EXPECT_FALSE(pair.opens(std::move(q2)));
}

TEST(SecureDatagram, TenConsecutiveFailuresInvalidateAndASuccessResetsTheCount) {
  velmora::log::ScopedLogCapture logs;
  Pair pair;
  auto tampered = [&] {
    ZCPacket p = pair.sealed();
    p.payload()[0] ^= 1;
    return p;
  };
  for (int i = 0; i < 9; ++i) EXPECT_EQ(pair.refusal(tampered()), DatagramDrop::BadTag);
  EXPECT_TRUE(pair.opens(pair.sealed()));
  EXPECT_EQ(pair.receiver.consecutive_decrypt_failures(), 0u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(pair.refusal(tampered()), DatagramDrop::BadTag);
  EXPECT_FALSE(pair.receiver.is_invalidated());
  EXPECT_EQ(logs.count("secure datagram session auto-invalidated after consecutive decrypt failures"), 0u);
  EXPECT_EQ(pair.refusal(tampered()), DatagramDrop::BadTag);
  EXPECT_TRUE(pair.receiver.is_invalidated());
  EXPECT_EQ(logs.count(velmora::log::Level::Warn,
                       "secure datagram session auto-invalidated after consecutive decrypt failures"),
            1u);
  ZCPacket later = pair.sealed();
  auto r = pair.receiver.decrypt(Pair::kDir, later);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, DatagramDrop::Invalidated);
  EXPECT_EQ(r.error().message(), "session invalidated");
  ZCPacket out = packet();
  EXPECT_EQ(pair.receiver.encrypt(0, out).error().message(), "session invalidated");
  EXPECT_EQ(pair.receiver.drops().get(DatagramDrop::BadTag), 19u);
}

TEST(SecureDatagram, ShortPayloadsAndUnflaggedPacketsAreRefused) {
  Pair pair;
  ZCPacket short_one = packet(std::string(27, 'x'));
  short_one.inner().bytes()[tarnwick::tunnel::head_room(short_one.kind()) + 9] |= tarnwick::tunnel::FLAG_ENCRYPTED;
  auto r = pair.receiver.decrypt(Pair::kDir, short_one);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, DatagramDrop::NoTail);
  EXPECT_EQ(r.error().message(), "no tail");
  EXPECT_EQ(pair.receiver.consecutive_decrypt_failures(), 0u);
  // A sealed packet whose flag was cleared is not a secure datagram: a failed decryption, whatever its tail says.
  ZCPacket unflagged = pair.sealed();
  unflagged.inner().bytes()[tarnwick::tunnel::head_room(unflagged.kind()) + 9] &= ~tarnwick::tunnel::FLAG_ENCRYPTED;
  EXPECT_EQ(pair.refusal(std::move(unflagged)), DatagramDrop::BadTag);
  EXPECT_EQ(pair.receiver.consecutive_decrypt_failures(), 1u);
}

TEST(SecureDatagram, IdleReceiveSlotsExpireAfterThirtySeconds) {
  Pair pair;
  ZCPacket first = pair.sealed();
  ZCPacket late_copy = copy_of(first);
  ASSERT_TRUE(pair.opens(std::move(first)));
  pair.clock.advance(milliseconds(kRxSlotIdleMs));
  EXPECT_TRUE(pair.receiver.rx_slots(Pair::kDir)[0].valid);
  EXPECT_EQ(pair.refusal(copy_of(late_copy)), DatagramDrop::Replay);
  pair.clock.advance(milliseconds(1));  // 30,001 ms since the last commit
  // The slot is emptied: the next packet of the epoch starts a fresh window, so even the old copy passes.
  EXPECT_TRUE(pair.opens(std::move(late_copy)));
  EXPECT_EQ(pair.receiver.rx_slots(Pair::kDir)[0].window.max_seq, 0u);
}

// Busy slots must not hide an idle one: the other direction's slot and the previous epoch's slot expire at
// 30,001 ms of silence while packets keep arriving elsewhere, also after the wall clock went back.
TEST(SecureDatagram, IdleSlotsExpireWhileOtherSlotsKeepReceiving) {
  struct Case {
    const char* name;
    std::uint8_t idle_dir;
    std::uint32_t idle_epoch;  // the idle slot's epoch; the busy traffic runs in direction 1, epoch 1
    std::size_t idle_slot;     // where the idle epoch sits once the busy traffic began
    bool clock_goes_back;      // the wall clock jumps back 60 s before the busy traffic begins
  };
  const Case cases[] = {
      {"other direction", 0, 0, 0, false},
      {"previous epoch", 1, 0, 1, false},
      {"other direction, clock back", 0, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velmora::async::ManualClock clock;
    SecureDatagramSession receiver(key_of(1), 1, 0, "aes-gcm", "aes-gcm", clock);
    SecureDatagramSession idle_sender(key_of(1), 1, c.idle_epoch, "aes-gcm", "aes-gcm", clock);
    SecureDatagramSession busy_sender(key_of(1), 1, 1, "aes-gcm", "aes-gcm", clock);
    auto arrive = [&](SecureDatagramSession& from, std::uint8_t dir) {
      ZCPacket p = packet();
      ASSERT_TRUE(from.encrypt(dir, p));
      ASSERT_TRUE(receiver.decrypt(dir, p));
    };
    arrive(idle_sender, c.idle_dir);
    if (c.clock_goes_back) clock.set_wall(clock.wall_now() - std::chrono::seconds(60));
    arrive(busy_sender, 1);
    ASSERT_TRUE(receiver.rx_slots(c.idle_dir)[c.idle_slot].valid);
    // 29,999 ms of busy traffic; when the clock went back, the idle slot's stamp lies in the future and the slot
    // watched is the busy one, stamped after the jump.
    std::uint64_t silent_ms = 0;
    for (std::uint64_t step : {10'000u, 10'000u, 9'999u}) {
      clock.advance(milliseconds(step));
      silent_ms += step;
      arrive(busy_sender, 1);
    }
    const EpochRxSlot watched = c.clock_goes_back ? receiver.rx_slots(1)[0] : receiver.rx_slots(c.idle_dir)[c.idle_slot];
    EXPECT_TRUE(watched.valid);
    EXPECT_EQ(silent_ms, kRxSlotIdleMs - 1);
    if (c.clock_goes_back) {
      // 30,001 ms after the busy slot's last stamp it expires although the idle slot's stamp is later than now:
      // the expiry followed the clock back.
      clock.advance(milliseconds(kRxSlotIdleMs + 1));
      arrive(idle_sender, c.idle_dir);  // the idle slot's stamp is still later than now
      EXPECT_FALSE(receiver.rx_slots(1)[0].valid);
      EXPECT_TRUE(receiver.rx_slots(c.idle_dir)[0].valid);
      continue;
    }
    clock.advance(milliseconds(1));  // 30,000 ms of silence: still within the limit
    arrive(busy_sender, 1);
    EXPECT_TRUE(receiver.rx_slots(c.idle_dir)[c.idle_slot].valid);
    clock.advance(milliseconds(1));  // 30,001 ms
    arrive(busy_sender, 1);
    EXPECT_FALSE(receiver.rx_slots(c.idle_dir)[c.idle_slot].valid);
  }
}

TEST(SecureDatagram, ResyncGraceKeepsOldEpochsForFiveSeconds) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "keep" : "discard");
    Pair pair;
    ASSERT_TRUE(pair.opens(pair.sealed()));
    ZCPacket in_flight_a = pair.sealed();
    ZCPacket in_flight_b = pair.sealed();
    ZCPacket in_flight_a_copy = copy_of(in_flight_a);
    pair.receiver.rekey(key_of(1), 1, 5, keep);
    EXPECT_EQ(pair.receiver.rx_slots(Pair::kDir)[0].valid, false);
    if (keep) {
      EXPECT_TRUE(pair.opens(std::move(in_flight_a)));
      EXPECT_EQ(pair.refusal(std::move(in_flight_a_copy)), DatagramDrop::Replay);
      pair.clock.advance(milliseconds(kSyncRxGraceMs));
      // At the expiry the grace is gone; the old epoch then counts as a fresh one for the receive slots.
      EXPECT_TRUE(pair.opens(std::move(in_flight_b)));
      EXPECT_EQ(pair.receiver.sync_rx_grace_expires_at_ms(), 0u);
    } else {
      EXPECT_EQ(pair.receiver.sync_rx_grace_expires_at_ms(), 0u);
      EXPECT_TRUE(pair.opens(std::move(in_flight_a)));  // opens slot 0 anew: nothing was kept
      EXPECT_EQ(pair.refusal(std::move(in_flight_a_copy)), DatagramDrop::Replay);
    }
  }
}

TEST(SecureDatagram, ReKeyUnderTheSameRootKeyKeepsSendSequences) {
  Pair pair;
  for (int i = 0; i < 5; ++i) (void)pair.sealed();
  EXPECT_EQ(pair.sender.next_send_seq(Pair::kDir), 5u);
  pair.sender.rekey(key_of(1), 2, 0, true);
  ZCPacket p = pair.sealed();
  EXPECT_EQ(epoch_of(p), 0u);
  EXPECT_EQ(seq_of(p), 5u);  // (0, 0..4) were sent under this key already
  pair.sender.rekey(key_of(9), 3, 0, false);
  EXPECT_EQ(seq_of(pair.sealed()), 0u);
  EXPECT_EQ(pair.sender.session_generation(), 3u);
}

TEST(SecureDatagram, NextInitialEpochIsAboveEveryUsedEpoch) {
  velmora::async::ManualClock clock;
  SecureDatagramSession receiver(key_of(1), 1, 2, "aes-gcm", "aes-gcm", clock);
  EXPECT_EQ(receiver.next_initial_epoch(), 3u);
  SecureDatagramSession s(key_of(1), 1, 4, "aes-gcm", "aes-gcm", clock);
  ZCPacket p = packet();
  ASSERT_TRUE(s.encrypt(0, p));
  ASSERT_TRUE(receiver.decrypt(0, p));
  EXPECT_EQ(receiver.next_initial_epoch(), 5u);
}

TEST(SecureDatagram, AClockBefore1970ReadsAsZero) {
  velmora::async::ManualClock clock;
  clock.set_wall(velmora::async::WallTime{} - std::chrono::hours(24));
  SecureDatagramSession sender(key_of(1), 1, 0, "aes-gcm", "aes-gcm", clock);
  SecureDatagramSession receiver(key_of(1), 1, 0, "aes-gcm", "aes-gcm", clock);
  ZCPacket p = packet();
  ASSERT_TRUE(sender.encrypt(1, p));
  ASSERT_TRUE(receiver.decrypt(1, p));
  EXPECT_EQ(receiver.rx_slots(1)[0].last_rx_ms, 0u);
  clock.advance(std::chrono::hours(2));  // still before 1970: no age rotation, no idle expiry
  ZCPacket q = packet();
  ASSERT_TRUE(sender.encrypt(1, q));
  EXPECT_EQ(epoch_of(q), 0u);
  ASSERT_TRUE(receiver.decrypt(1, q));
  EXPECT_EQ(receiver.rx_slots(1)[0].window.max_seq, 1u);
}

TEST(SecureDatagram, CachedKeysOfDeadEpochsAreDroppedAndDerivedAgain) {
  Pair pair;
  auto cipher0 = pair.receiver.traffic_cipher(0, Pair::kDir, 1, false);
  EXPECT_EQ(pair.receiver.traffic_cipher(0, Pair::kDir, 1, false), cipher0);  // a hit
  // Epoch 1's key drops out once 2 and 3 are the live receive epochs (epoch 0 stays: the receiver sends in it).
  SecureDatagramSession s1(key_of(1), 1, 1, "aes-gcm", "aes-gcm", pair.clock);
  ZCPacket a = packet();
  ASSERT_TRUE(s1.encrypt(Pair::kDir, a));
  ASSERT_TRUE(pair.receiver.decrypt(Pair::kDir, a));
  auto cipher1 = pair.receiver.traffic_cipher(1, Pair::kDir, 1, false);
  for (std::uint32_t e : {2u, 3u}) {
    SecureDatagramSession s(key_of(1), 1, e, "aes-gcm", "aes-gcm", pair.clock);
    ZCPacket p = packet();
    ASSERT_TRUE(s.encrypt(Pair::kDir, p));
    ASSERT_TRUE(pair.receiver.decrypt(Pair::kDir, p));
  }
  EXPECT_NE(pair.receiver.traffic_cipher(1, Pair::kDir, 1, false), cipher1);
}

// A key derived for an epoch that then holds no live slot (a refused packet's epoch, the send epoch before a
// rotation) is dropped at the next successful decrypt, although that decrypt changes no receive slot.
TEST(SecureDatagram, KeysLeftWithoutALiveEpochAreDroppedAtTheNextSuccess) {
  {
    Pair pair;
    ASSERT_TRUE(pair.opens(pair.sealed()));  // epoch 0 is the live receive epoch
    SecureDatagramSession at2(key_of(1), 1, 2, "aes-gcm", "aes-gcm", pair.clock);
    ZCPacket forged = packet();
    ASSERT_TRUE(at2.encrypt(Pair::kDir, forged));
    forged.payload()[0] ^= 0x01;  // within reach of the look-ahead, but its tag fails
    EXPECT_EQ(pair.refusal(std::move(forged)), DatagramDrop::BadTag);
    const auto derived = pair.receiver.traffic_cipher(2, Pair::kDir, 1, false);  // held since the refusal
    EXPECT_EQ(pair.receiver.traffic_cipher(2, Pair::kDir, 1, false), derived);
    ASSERT_TRUE(pair.opens(pair.sealed()));
    EXPECT_NE(pair.receiver.traffic_cipher(2, Pair::kDir, 1, false), derived);
  }
  {
    Pair pair;
    ASSERT_TRUE(pair.opens(pair.sealed()));
    constexpr std::uint8_t kBack = 0;  // the receiver (3) sending to 7
    for (std::uint64_t i = 0; i <= kEpochPacketLimit; ++i) {
      ZCPacket p = packet("x");
      ASSERT_TRUE(pair.receiver.encrypt(kBack, p));
    }
    ASSERT_EQ(pair.receiver.send_epoch(), 1u);
    const auto old_send = pair.receiver.traffic_cipher(0, kBack, 1, true);
    EXPECT_EQ(pair.receiver.traffic_cipher(0, kBack, 1, true), old_send);
    ASSERT_TRUE(pair.opens(pair.sealed()));
    EXPECT_NE(pair.receiver.traffic_cipher(0, kBack, 1, true), old_send);
  }
}

TEST(SecureDatagram, CiphersWithoutATailAreRecognised) {
  for (std::string_view name : {"xor", "XOR", "Xor"}) EXPECT_TRUE(algorithm_lacks_tail(name));
  for (std::string_view name : {"aes-gcm", "aes-256-gcm", "chacha", "xorx", ""}) EXPECT_FALSE(algorithm_lacks_tail(name));
}

}  // namespace
