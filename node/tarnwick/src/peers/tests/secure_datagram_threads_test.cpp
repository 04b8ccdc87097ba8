// One secure session used by several threads at once: ciphers in use on one thread while another re-keys (the
// key cache sets a packet still uses must outlive their retirement: ASan reports it otherwise), and a session
// invalidated in the middle of a burst that stops every thread.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/peers/secure_datagram.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/log/capture.hpp"

#include "secure_datagram_test_support.hpp"

namespace {

using namespace tarnwick::peers;
using tarnwick::tunnel::ZCPacket;

constexpr std::uint8_t kDir = 1;  // sender 7 >= receiver 3
constexpr int kWorkers = 3;
constexpr int kPacketsPerWorker = 4000;

using tarnwick::peers::peer_testing::key_of;

ZCPacket peer_packet(const std::string& payload) {
  ZCPacket p = ZCPacket::from_payload(payload);
  p.fill_peer_manager_header(7, 3, tarnwick::tunnel::PacketType::Data);
  return p;
}

std::string payload_string(const ZCPacket& p) { return std::string(p.payload().begin(), p.payload().end()); }

struct Outcomes {
  std::atomic<int> opened{0};
  std::atomic<int> replay{0};
  std::atomic<int> other{0};  // anything else: a fault here
  std::atomic<int> garbled{0};
};

TEST(SecureDatagramThreads, CiphersInUseSurviveReKeysOnAnotherThread) {
  velmora::async::ManualClock clock;
  SecureDatagramSession sender(key_of(1), 1, 0, "aes-gcm", "aes-gcm", clock);
  SecureDatagramSession receiver(key_of(1), 1, 0, "aes-gcm", "aes-gcm", clock);
  Outcomes out;
  std::atomic<int> running{kWorkers};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kPacketsPerWorker; ++i) {
        const std::string text = "worker " + std::to_string(w) + " packet " + std::to_string(i);
        ZCPacket p = peer_packet(text);
        if (auto sent = sender.encrypt(kDir, p); !sent) {
          ADD_FAILURE() << drop_reason_name(sent.error().reason) << ": " << sent.error().message();
          out.other.fetch_add(1);
          continue;
        }
        auto r = receiver.decrypt(kDir, p);
        if (r) {
          out.opened.fetch_add(1);
          if (payload_string(p) != text) out.garbled.fetch_add(1);
        } else if (r.error().reason == DatagramDrop::Replay) {
          out.replay.fetch_add(1);  // an epoch the receiver's fresh state does not take
        } else {
          ADD_FAILURE() << drop_reason_name(r.error().reason) << ": " << r.error().message();
          out.other.fetch_add(1);
        }
      }
      running.fetch_sub(1);
    });
  }
  // Re-keys under the same root key (packets stay readable) with new generations and epochs, with and without
  // receive grace: every one retires both directions' key sets while the workers hold them.
  std::thread rekeyer([&] {
    std::uint32_t generation = 1;
    for (int k = 0; running.load() > 0 && k < 1'000'000; ++k) {
      ++generation;
      const std::uint32_t epoch = static_cast<std::uint32_t>(k % 4);
      receiver.rekey(key_of(1), generation, epoch, k % 2 == 0);
      sender.rekey(key_of(1), generation, epoch, k % 2 == 0);
      (void)receiver.traffic_cipher(epoch, kDir, generation, false);
      std::this_thread::yield();
    }
  });
  for (auto& t : workers) t.join();
  rekeyer.join();
  EXPECT_GT(out.opened.load(), 0);
  EXPECT_EQ(out.opened.load() + out.replay.load(), kWorkers * kPacketsPerWorker);
  EXPECT_EQ(out.other.load(), 0);
  EXPECT_EQ(out.garbled.load(), 0);
  EXPECT_FALSE(sender.is_invalidated());
  EXPECT_FALSE(receiver.is_invalidated());

  // Every way out of a call lets go of its set: after one packet down each path, a re-key frees every set.
  sender.rekey(key_of(1), 1, 0, false);
  receiver.rekey(key_of(1), 1, 0, false);
  ZCPacket good = peer_packet("good");
  ASSERT_TRUE(sender.encrypt(kDir, good));
  ZCPacket replayed = ZCPacket(tarnwick::tunnel::ByteBuf::copy_from(good.bytes()), good.kind());
  ZCPacket tampered = ZCPacket(tarnwick::tunnel::ByteBuf::copy_from(good.bytes()), good.kind());
  tampered.payload()[0] ^= 1;
  EXPECT_EQ(receiver.decrypt(kDir, tampered).error().reason, DatagramDrop::BadTag);
  EXPECT_TRUE(receiver.decrypt(kDir, good));
  EXPECT_EQ(receiver.decrypt(kDir, replayed).error().reason, DatagramDrop::Replay);
  sender.rekey(key_of(1), 2, 0, false);
  receiver.rekey(key_of(1), 2, 0, false);
  EXPECT_EQ(sender.retired_key_sets(), 0u);
  EXPECT_EQ(receiver.retired_key_sets(), 0u);
}

TEST(SecureDatagramThreads, InvalidationInTheMiddleOfABurstStopsEveryThread) {
  velmora::log::ScopedLogCapture logs;
  velmora::async::ManualClock clock;
  SecureDatagramSession sender(key_of(1), 1, 0, "aes-gcm", "aes-gcm", clock);
  SecureDatagramSession receiver(key_of(1), 1, 0, "aes-gcm", "aes-gcm", clock);
  std::atomic<int> bad_tag{0}, invalidated{0}, opened{0}, after_invalidation_other{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      bool seen_invalidated = false;
      for (int i = 0; i < kPacketsPerWorker; ++i) {
        const std::string text = "w" + std::to_string(w) + "-" + std::to_string(i);
        ZCPacket p = peer_packet(text);
        if (!sender.encrypt(kDir, p)) continue;
        // The first half of each worker's burst is genuine, the second half forged.
        if (i >= kPacketsPerWorker / 2) p.payload()[0] ^= 1;
        auto r = receiver.decrypt(kDir, p);
        if (r) {
          opened.fetch_add(1);
          if (seen_invalidated) after_invalidation_other.fetch_add(1);
          continue;
        }
        switch (r.error().reason) {
          case DatagramDrop::BadTag:
            bad_tag.fetch_add(1);
            if (seen_invalidated) after_invalidation_other.fetch_add(1);
            break;
          case DatagramDrop::Invalidated:
            invalidated.fetch_add(1);
            seen_invalidated = true;
            EXPECT_EQ(r.error().message(), "session invalidated");
            break;
          default:
            if (seen_invalidated) after_invalidation_other.fetch_add(1);
            break;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_TRUE(receiver.is_invalidated());
  EXPECT_FALSE(sender.is_invalidated());
  EXPECT_GT(opened.load(), 0);
  EXPECT_GE(bad_tag.load(), static_cast<int>(kAutoInvalidateFailures));
  EXPECT_GT(invalidated.load(), 0);
  EXPECT_EQ(after_invalidation_other.load(), 0);  // once a thread saw the end, nothing else passed or failed
  EXPECT_EQ(receiver.drops().get(DatagramDrop::BadTag), static_cast<std::uint64_t>(bad_tag.load()));
  EXPECT_EQ(receiver.drops().get(DatagramDrop::Invalidated), static_cast<std::uint64_t>(invalidated.load()));
  EXPECT_GE(logs.count(velmora::log::Level::Warn,
                       "secure datagram session auto-invalidated after consecutive decrypt failures"),
            1u);
  ZCPacket later = peer_packet("later");
  EXPECT_EQ(receiver.encrypt(0, later).error().message(), "session invalidated");
}

}  // namespace
