#pragma once
// The cryptographic state of one peer session: from a 32-byte root key shared by two peers, a traffic key per
// epoch and direction; each outgoing packet encrypted under the nonce epoch || sequence; each incoming packet
// accepted at most once (a 256-wide replay window per epoch, two receive epochs per direction, a look-ahead of
// three epochs, idle expiry, and a short grace that keeps old receive state across a re-sync).
//
// Secure datagram, as it leaves the cipher (the peer header's flag bit 0 set):
//
//   | head room | PeerManagerHeader (16) | ciphertext | tag (16) | epoch u32 BE | sequence u64 BE |
//                                                     '------- 28-byte tail; last 12 = nonce -------'
//
// Traffic key = HKDF-SHA256(ikm = root key, no salt, info = "tw-traffic" || epoch u32 BE || direction byte), 32
// bytes; the 128-bit cipher takes its first 16 bytes. The direction byte is 1 when the sender's peer id is >= the
// receiver's (unsigned), else 0.
//
// An (epoch, sequence) pair is never used twice under one key and direction: sequence numbers only grow, also
// across epochs, and a re-key that keeps the root key keeps them. The session refuses all traffic once it is
// invalidated (a failed encryption, or ten failed decryptions in a row); it never recovers. Refused packets are
// counted per reason. Times are wall-clock milliseconds of the session's clock.
//
// Threads: any number of tasks may encrypt and decrypt at once. Lock order: receive slots, then receive grace,
// then key cache, then root key; re-keying takes the root key alone first. A packet finds its cipher without a
// lock or a reference count: the key cache of each direction is an immutable set behind an atomic pointer, kept
// alive for a packet in flight by the thread's hazard cell; the key cache lock serialises only its writers.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "tarnwick/common/drop_counters.hpp"
#include "tarnwick/common/error.hpp"
#include "tarnwick/tunnel/encrypt/encryptor.hpp"
#include "tarnwick/tunnel/packet_def.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/hazard_cell.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::peers {

using RootKey = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kTrafficKeyLabel = "tw-traffic";
inline constexpr std::size_t kSecureTailLen = 28;
inline constexpr std::uint64_t kEpochPacketLimit = 999'999;
inline constexpr std::uint64_t kEpochAgeLimitMs = 600'000;
inline constexpr std::uint64_t kRxSlotIdleMs = 30'000;
inline constexpr std::uint32_t kRxLookAheadEpochs = 3;
inline constexpr std::uint32_t kAutoInvalidateFailures = 10;
inline constexpr std::uint64_t kSyncRxGraceMs = 5'000;

// Why a packet was refused; the reasons are counted by the session that refused it.
enum class DatagramDrop : std::uint8_t { Invalidated, NoTail, Replay, BadTag, EncryptFailed, Count };
std::string_view drop_reason_name(DatagramDrop reason);

struct DatagramError {
  DatagramDrop reason = DatagramDrop::BadTag;
  common::Error error;
  std::string message() const { return error.message(); }
};

template <class T>
using DatagramResult = velmora::Result<T, DatagramError>;

// Whether a packet that fails its tag counts towards the invalidation of the session. Packets that came over the
// peer's own connection count. Relay-protected packets do not: any node on their way, or any neighbour naming the
// peer as sender, can write one, and ten of them would otherwise end the session that the peer's connections and
// relay path share. A session that really fell out of step on a relay path is dropped by the store's collection.
enum class FailureCounting : std::uint8_t { Counted, NotCounted };

// The direction byte of a packet from `sender` to `receiver`.
inline std::uint8_t direction_of(std::uint32_t sender, std::uint32_t receiver) { return sender >= receiver ? 1 : 0; }

// Sequence numbers seen in one epoch: the highest, and a bitmap of the 256 below and at it (bit k = max_seq - k).
struct ReplayWindow256 {
  std::uint64_t max_seq = 0;
  std::array<std::uint64_t, 4> bitmap{};
  bool valid = false;

  // Would `seq` be accepted? Changes nothing.
  bool check(std::uint64_t seq) const;
  // Records `seq`; false when it is a repeat or too old.
  bool check_and_mark(std::uint64_t seq);
};

struct EpochRxSlot {
  std::uint32_t epoch = 0;
  ReplayWindow256 window;
  std::uint64_t last_rx_ms = 0;  // 0: nothing committed yet
  bool valid = false;
};

class SecureDatagramSession {
 public:
  SecureDatagramSession(const RootKey& root_key, std::uint32_t session_generation, std::uint32_t send_epoch,
                        std::string send_cipher_algorithm, std::string recv_cipher_algorithm,
                        velmora::async::Clock& clock);
  ~SecureDatagramSession();
  SecureDatagramSession(const SecureDatagramSession&) = delete;
  SecureDatagramSession& operator=(const SecureDatagramSession&) = delete;

  // Encrypts `packet` in place for direction `dir`.
  DatagramResult<void> encrypt(std::uint8_t dir, tunnel::ZCPacket& packet);
  // Decrypts `packet` (whose peer header is complete) in place for direction `dir`.
  DatagramResult<void> decrypt(std::uint8_t dir, tunnel::ZCPacket& packet,
                               FailureCounting counting = FailureCounting::Counted);

  // The cipher of one epoch and direction under a generation (derived on a miss and kept in the cache).
  std::shared_ptr<const tunnel::Encryptor> traffic_cipher(std::uint32_t epoch, std::uint8_t dir,
                                                          std::uint32_t generation, bool for_send);
  RootKey current_root_key() const;
  // One more than the largest epoch the session sends or receives in (wrapping).
  std::uint32_t next_initial_epoch() const;
  // New root key, generation and send epoch; receive state is emptied, or kept as a 5-second grace when
  // `keep_rx`; the key cache is emptied. Send sequence numbers restart at 0 only under a different root key.
  void rekey(const RootKey& root_key, std::uint32_t session_generation, std::uint32_t send_epoch, bool keep_rx);

  bool is_invalidated() const { return invalidated_.load(std::memory_order_acquire); }
  std::uint32_t session_generation() const { return session_generation_.load(std::memory_order_acquire); }
  std::uint32_t send_epoch() const { return send_epoch_.load(std::memory_order_acquire); }
  std::uint64_t next_send_seq(std::uint8_t dir) const { return send_seq_[dir & 1].load(std::memory_order_acquire); }
  const std::string& send_cipher_algorithm() const { return send_cipher_algorithm_; }
  const std::string& recv_cipher_algorithm() const { return recv_cipher_algorithm_; }
  std::uint32_t consecutive_decrypt_failures() const { return consecutive_decrypt_failures_.load(); }
  common::DropCounts<DatagramDrop> drops() const { return drops_.snapshot(); }
  // The receive slot state of one direction (slot 0, slot 1), for tests and diagnostics.
  std::array<EpochRxSlot, 2> rx_slots(std::uint8_t dir) const;
  std::uint64_t sync_rx_grace_expires_at_ms() const { return sync_rx_grace_expires_at_ms_.load(); }
  // Key-cache sets taken out of use that a packet in flight still held at their last retirement, for tests.
  std::size_t retired_key_sets() const;

 private:
  using Slots = std::array<std::array<EpochRxSlot, 2>, 2>;  // [direction][slot]
  struct SyncRxGrace {
    Slots slots{};
    std::uint64_t expires_at_ms = 0;
    bool valid = false;
  };
  struct EpochKeySlot {
    std::uint32_t epoch = 0;
    std::uint32_t generation = 0;
    bool valid = false;
    std::shared_ptr<const tunnel::Encryptor> send_cipher;
    std::shared_ptr<const tunnel::Encryptor> recv_cipher;
  };
  // The key cache of one direction. A published set never changes: a change publishes a new set and retires the
  // old one, which is freed once no thread's hazard cell names it (a packet whose cipher call is still running).
  struct KeySlotSet {
    std::array<EpochKeySlot, 2> slots{};
    const EpochKeySlot* find(std::uint32_t epoch, std::uint32_t generation) const {
      for (const EpochKeySlot& slot : slots) {
        if (slot.valid && slot.epoch == epoch && slot.generation == generation) return &slot;
      }
      return nullptr;
    }
  };

  std::uint64_t now_ms() const;
  // The receive-side verdict for (dir, epoch, seq); with `commit` the packet is recorded (it has decrypted).
  // The caller holds rx_slots_mutex_.
  bool admit_locked(std::uint8_t dir, std::uint32_t epoch, std::uint64_t seq, std::uint64_t now, bool commit);
  // Empties the receive slots that passed their idle limit; true when one did. The caller holds rx_slots_mutex_.
  bool expire_idle_rx_locked(std::uint64_t now);
  // Records a packet's arrival in a receive slot. The caller holds rx_slots_mutex_.
  void touch_rx_locked(EpochRxSlot& slot, std::uint64_t now);
  // Refusals, kept apart from the per-packet code (they count the reason and build the error).
  DatagramError refuse(DatagramDrop reason, common::Error error);
  DatagramError refuse_static(DatagramDrop reason, common::StaticText text);
  // A failed cipher call: the warning and the invalidation, or the failure count (and the invalidation at ten).
  DatagramError encrypt_failed(const tunnel::EncryptionError& error);
  DatagramError decrypt_failed(const tunnel::EncryptionError& error, FailureCounting counting);
  // The cipher of (epoch, dir, generation), derived on a miss; it stays alive until `cell` is cleared.
  const tunnel::Encryptor* lease_cipher(velmora::async::HazardCell& cell, std::uint32_t epoch, std::uint8_t dir,
                                        std::uint32_t generation, bool for_send);
  // The cache slot of (epoch, dir, generation), derived and published on a miss; with a `cell`, the set holding
  // the slot is protected by it. The caller holds key_cache_mutex_.
  const EpochKeySlot& cached_slot_locked(std::uint32_t epoch, std::uint8_t dir, std::uint32_t generation,
                                         velmora::async::HazardCell* cell);
  // Publishes `next` (nullptr: all slots empty) for `dir`, protects it by `cell` when given, retires the old set
  // and frees the retired sets no cell names. The caller holds key_cache_mutex_.
  void publish_key_set_locked(std::uint8_t dir, std::unique_ptr<KeySlotSet> next,
                              velmora::async::HazardCell* cell);
  // Drops cached keys no live epoch needs any more (with `grace_active`, the grace's epochs count as live). The
  // caller holds rx_slots_mutex_ (and sync_rx_grace_mutex_ when the grace is active).
  void prune_key_cache_locked(bool grace_active);

  // Every packet reads this first line; only a re-key, a key-cache change or a failure writes it.
  velmora::async::Clock& clock_;
  std::atomic<bool> invalidated_{false};
  std::atomic<std::uint32_t> session_generation_;
  std::atomic<std::uint32_t> send_epoch_;
  std::atomic<std::uint32_t> consecutive_decrypt_failures_{0};
  std::atomic<std::uint64_t> sync_rx_grace_expires_at_ms_{0};
  std::array<std::atomic<const KeySlotSet*>, 2> key_sets_{};  // [direction]; written under key_cache_mutex_
  // Set (under key_cache_mutex_) when a key was derived since the last pruning: it may belong to an epoch that no
  // live slot holds (a refused packet's, or a send epoch that rotated away), so the next commit prunes.
  std::atomic<bool> unpruned_keys_{false};
  // Every sent packet writes these, on a line of their own.
  alignas(64) std::array<std::atomic<std::uint64_t>, 2> send_seq_{};
  std::atomic<std::uint64_t> send_epoch_started_ms_;
  std::atomic<std::uint64_t> send_packets_since_epoch_{0};
  // Every received packet takes this lock twice; a line apart from the send counters another thread may write.
  alignas(64) mutable std::mutex rx_slots_mutex_;  // guards rx_slots_ and rx_idle_horizon_ms_
  // No receive slot passes its idle limit at or before this time (a lower bound; 0 asks for a scan), so a packet
  // reads only its own direction's slots while none can have expired.
  std::uint64_t rx_idle_horizon_ms_ = 0;
  Slots rx_slots_{};
  std::mutex sync_rx_grace_mutex_;  // guards sync_rx_grace_
  SyncRxGrace sync_rx_grace_;
  mutable std::mutex key_cache_mutex_;  // guards the writers of key_sets_ and retired_key_sets_
  velmora::async::RetiredRecords<KeySlotSet> retired_key_sets_;
  mutable std::shared_mutex root_key_mutex_;  // guards root_key_
  RootKey root_key_;
  const std::string send_cipher_algorithm_;
  const std::string recv_cipher_algorithm_;
  common::DropCounters<DatagramDrop> drops_;
};

// True for cipher names whose packets carry no 28-byte tail (the "xor" cipher); such a session cannot be built.
bool algorithm_lacks_tail(std::string_view name);

}  // namespace tarnwick::peers
