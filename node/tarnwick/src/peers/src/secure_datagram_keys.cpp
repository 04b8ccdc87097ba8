// The secure session's set-up, re-key, key derivation, key-cache writers, refusals and diagnostics: everything
// that does not run for every accepted packet (secure_datagram.cpp holds the per-packet steps, kept together so
// that a cold packet touches few code pages).
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tarnwick/common/error_constructors.hpp"
#include "tarnwick/peers/hkdf.hpp"
#include "tarnwick/peers/secure_datagram.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::peers {

namespace {

// Derives and caches the ciphers of a secure session, replaces its root key, and turns each
// refusal into a counted error. Ciphers live in one KeySlotSet per direction; a published set is
// not edited but replaced by a changed copy, and the old one is retired through hazard cells.
// Writers of these sets hold key_cache_mutex_, and a derivation takes root_key_mutex_ inside it,
// so never take the two in the opposite order. rekey swaps the root key first and empties the
// cache last, and pruning later clears epochs that neither sending nor receiving needs.
constexpr std::string_view kLogTarget = "tarnwick::peers::secure_datagram";

}  // namespace

// The refusal helpers below all end here, so each refused packet adds exactly one to its reason's
// count.
DatagramError SecureDatagramSession::refuse(DatagramDrop reason, common::Error error) {
  drops_.add(reason);
  return DatagramError{reason, std::move(error)};
}

DatagramError SecureDatagramSession::refuse_static(DatagramDrop reason, common::StaticText text) {
  return refuse(reason, common::Error::from_static(text));
}

// A single encrypt failure invalidates the session, whereas decrypt failures have to reach a
// threshold first.
DatagramError SecureDatagramSession::encrypt_failed(const tunnel::EncryptionError& error) {
  velmora::log::event(velmora::log::Level::Warn, kLogTarget, "secure datagram session encrypt failed, invalidating",
                      {{"e", tunnel::debug_string(error)}});
  invalidated_.store(true, std::memory_order_release);
  return refuse(DatagramDrop::EncryptFailed, common::Error::from_text(tunnel::display(error)));
}

DatagramError SecureDatagramSession::decrypt_failed(const tunnel::EncryptionError& error,
                                                    FailureCounting counting) {
  // The drop is still counted by reason, but the consecutive-failure streak stays untouched, so
  // such a failure cannot bring the session closer to invalidation.
  if (counting == FailureCounting::NotCounted) {
    return refuse(DatagramDrop::BadTag, common::Error::from_text(tunnel::display(error)));
  }
  // fetch_add returns the value before the addition, so the +1 gives this failure's own position
  // in the streak, distinct for each concurrent caller.
  const std::uint32_t n = consecutive_decrypt_failures_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (n >= kAutoInvalidateFailures) {
    invalidated_.store(true, std::memory_order_release);
    velmora::log::event(velmora::log::Level::Warn, kLogTarget,
                        "secure datagram session auto-invalidated after consecutive decrypt failures",
                        {{"count", std::to_string(n)}});
  }
  return refuse(DatagramDrop::BadTag, common::Error::from_text(tunnel::display(error)));
}

std::string_view drop_reason_name(DatagramDrop reason) {
  switch (reason) {
    case DatagramDrop::Invalidated: return "invalidated";
    case DatagramDrop::NoTail: return "no_tail";
    case DatagramDrop::Replay: return "replay";
    case DatagramDrop::BadTag: return "bad_tag";
    case DatagramDrop::EncryptFailed: return "encrypt_failed";
    case DatagramDrop::Count: break;
  }
  return "unknown";
}

bool algorithm_lacks_tail(std::string_view name) {
  if (name.size() != 3) return false;
  std::string lower(name);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char may hold. "XOR" and "Xor" both match.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "xor";
}

SecureDatagramSession::SecureDatagramSession(const RootKey& root_key, std::uint32_t session_generation,
                                             std::uint32_t send_epoch, std::string send_cipher_algorithm,
                                             std::string recv_cipher_algorithm, velmora::async::Clock& clock)
    : clock_(clock), session_generation_(session_generation), send_epoch_(send_epoch), send_epoch_started_ms_(0),
      root_key_(root_key), send_cipher_algorithm_(std::move(send_cipher_algorithm)),
      recv_cipher_algorithm_(std::move(recv_cipher_algorithm)) {
  // Stamped in the body, when every member that now_ms() may need has been initialised.
  send_epoch_started_ms_.store(now_ms());
}

SecureDatagramSession::~SecureDatagramSession() {
  // The owner of the session outlives every call into it, so no packet is still using a set here.
  for (auto& set : key_sets_) delete set.load(std::memory_order_acquire);
  // OPENSSL_cleanse is used because the optimiser may drop an ordinary fill of memory that is
  // about to die.
  OPENSSL_cleanse(root_key_.data(), root_key_.size());
}

// The caller holds key_cache_mutex_. A null `next` empties the direction, so the next lookup there
// derives afresh.
void SecureDatagramSession::publish_key_set_locked(std::uint8_t dir, std::unique_ptr<KeySlotSet> next,
                                                   velmora::async::HazardCell* cell) {
  const KeySlotSet* published = next.release();
  // The release half makes the set's contents visible to whoever loads the pointer with acquire.
  // Ownership passes from `next` to key_sets_, and that of the old set to the retired list.
  const KeySlotSet* old = key_sets_[dir].exchange(published, std::memory_order_acq_rel);
  // The caller's own cell moves to the new set first, so that it no longer holds the old one back.
  if (cell != nullptr) cell->protected_record.store(published, std::memory_order_seq_cst);
  retired_key_sets_.retire(old);
}

// The returned reference points into a published set: it holds only while the caller keeps
// key_cache_mutex_ or its cell protects that set. A slot with the right epoch but another
// generation is a miss and is derived again.
const SecureDatagramSession::EpochKeySlot& SecureDatagramSession::cached_slot_locked(
    std::uint32_t epoch, std::uint8_t dir, std::uint32_t generation, velmora::async::HazardCell* cell) {
  dir &= 1;
  const KeySlotSet* current = key_sets_[dir].load(std::memory_order_acquire);
  if (const EpochKeySlot* hit = (current != nullptr ? current->find(epoch, generation) : nullptr)) {
    // Under the lock no writer can retire `current` before this store is visible to its scan.
    if (cell != nullptr) cell->protected_record.store(current, std::memory_order_seq_cst);
    return *hit;
  }
  std::uint8_t info[kTrafficKeyLabel.size() + 5];
  std::memcpy(info, kTrafficKeyLabel.data(), kTrafficKeyLabel.size());
  // The epoch goes in with its highest byte first, whatever the host's byte order, since both
  // peers must derive from identical bytes. Epoch 0x01020304 in direction 1 appends 01 02 03 04 01
  // to the label.
  for (int i = 0; i < 4; ++i) info[kTrafficKeyLabel.size() + i] = static_cast<std::uint8_t>(epoch >> (24 - 8 * i));
  info[kTrafficKeyLabel.size() + 4] = dir;
  std::array<std::uint8_t, 32> key_256{};
  {
    // Working on a copy keeps root_key_mutex_ free during the derivation; the copy is wiped at the
    // end of this block.
    RootKey root = current_root_key();
    if (!hkdf_sha256(root, {}, info, key_256) && RAND_bytes(key_256.data(), static_cast<int>(key_256.size())) != 1) {
      // Neither a derivation nor random bytes: nothing this process encrypts could be trusted any more.
      std::abort();
    }
    // (After a failed derivation the random key makes every packet of this epoch fail at the peer, never readable.)
    OPENSSL_cleanse(root.data(), root.size());
  }
  std::array<std::uint8_t, 16> key_128{};
  // The 128-bit key is the first half of the 256-bit one, so a single derivation serves algorithms
  // of either key size.
  std::copy_n(key_256.begin(), 16, key_128.begin());
  auto send_cipher = tunnel::create_encryptor(send_cipher_algorithm_, key_128, key_256);
  // With equal algorithm names, both ways share one encryptor object.
  auto recv_cipher = send_cipher_algorithm_ == recv_cipher_algorithm_
                         ? send_cipher
                         : tunnel::create_encryptor(recv_cipher_algorithm_, key_128, key_256);
  OPENSSL_cleanse(key_256.data(), key_256.size());
  OPENSSL_cleanse(key_128.data(), key_128.size());
  // Readers may be using the current set without the lock, so the change is made in a copy.
  auto next = current != nullptr ? std::make_unique<KeySlotSet>(*current) : std::make_unique<KeySlotSet>();
  // Target: slot 1 when slot 0 holds another epoch, else slot 0 (empty, or the same epoch of another generation).
  auto& slots = next->slots;
  // Starting empty, epoch 7 takes slot 0 and epoch 8 slot 1; epoch 9 then replaces 8, because slot
  // 0 still holds another epoch until pruning clears it.
  EpochKeySlot& target = slots[0].valid && slots[0].epoch != epoch ? slots[1] : slots[0];
  target.epoch = epoch;
  target.generation = generation;
  target.valid = true;
  target.send_cipher = std::move(send_cipher);
  target.recv_cipher = std::move(recv_cipher);
  // Stays valid after the move below: only the owning pointer moves, not the set on the heap.
  const EpochKeySlot& answer = target;
  publish_key_set_locked(dir, std::move(next), cell);
  unpruned_keys_.store(true, std::memory_order_release);
  return answer;
}

std::shared_ptr<const tunnel::Encryptor> SecureDatagramSession::traffic_cipher(std::uint32_t epoch, std::uint8_t dir,
                                                                               std::uint32_t generation,
                                                                               bool for_send) {
  std::lock_guard lock(key_cache_mutex_);
  const EpochKeySlot& slot = cached_slot_locked(epoch, dir, generation, nullptr);
  // The shared_ptr is copied while the lock is held, so the cipher outlives a set that is retired
  // right afterwards.
  return for_send ? slot.send_cipher : slot.recv_cipher;
}

// Returns a copy of the secret; the caller should wipe it after use, as cached_slot_locked does.
RootKey SecureDatagramSession::current_root_key() const {
  std::shared_lock lock(root_key_mutex_);
  return root_key_;
}

// Takes the highest epoch among the sending one and the valid receive slots of both directions,
// plus one: sending 4 with slots at 6 and 3 gives 7.
std::uint32_t SecureDatagramSession::next_initial_epoch() const {
  std::lock_guard lock(rx_slots_mutex_);
  std::uint32_t m = send_epoch();
  for (const auto& dir : rx_slots_) {
    for (const auto& slot : dir) {
      if (slot.valid) m = std::max(m, slot.epoch);
    }
  }
  return m + 1;
}

void SecureDatagramSession::rekey(const RootKey& root_key, std::uint32_t session_generation, std::uint32_t send_epoch,
                                  bool keep_rx) {
  bool same_key = false;
  {
    std::unique_lock lock(root_key_mutex_);
    // Must run before the assignment below, which would make the keys equal. CRYPTO_memcmp takes
    // the same time wherever the keys differ.
    same_key = CRYPTO_memcmp(root_key_.data(), root_key.data(), root_key.size()) == 0;
    root_key_ = root_key;
  }
  const std::uint64_t now = now_ms();
  session_generation_.store(session_generation, std::memory_order_release);
  send_epoch_.store(send_epoch, std::memory_order_release);
  if (!same_key) {
    // Only a new key may reuse sequence numbers: under the old key every (epoch, sequence) pair has been used.
    send_seq_[0].store(0, std::memory_order_release);
    send_seq_[1].store(0, std::memory_order_release);
  }
  send_epoch_started_ms_.store(now, std::memory_order_release);
  send_packets_since_epoch_.store(0, std::memory_order_release);
  {
    std::lock_guard slots_lock(rx_slots_mutex_);
    std::lock_guard grace_lock(sync_rx_grace_mutex_);
    std::uint64_t expires = 0;
    if (keep_rx) {
      // Packets still under way from before the re-key can be matched against this copy, which has
      // to be taken before rx_slots_ is cleared below.
      sync_rx_grace_.slots = rx_slots_;
      // Saturates instead of wrapping, since a wrapped sum would lie in the past and end the grace
      // period at once.
      expires = now > UINT64_MAX - kSyncRxGraceMs ? UINT64_MAX : now + kSyncRxGraceMs;
      sync_rx_grace_.valid = true;
    } else {
      sync_rx_grace_.slots = Slots{};
      sync_rx_grace_.valid = false;
    }
    sync_rx_grace_.expires_at_ms = expires;
    sync_rx_grace_expires_at_ms_.store(expires, std::memory_order_release);
    rx_slots_ = Slots{};
    rx_idle_horizon_ms_ = UINT64_MAX;  // no slot left that could expire
  }
  // Comes after the root key swap on purpose: a slot derived from the old key in the meantime is
  // thrown away here, and later derivations read the new key. Emptying the cache first would let
  // an old-key slot survive.
  std::lock_guard cache_lock(key_cache_mutex_);
  for (std::uint8_t d = 0; d < 2; ++d) publish_key_set_locked(d, nullptr, nullptr);
}

std::size_t SecureDatagramSession::retired_key_sets() const {
  std::lock_guard lock(key_cache_mutex_);
  return retired_key_sets_.pending();
}

std::array<EpochRxSlot, 2> SecureDatagramSession::rx_slots(std::uint8_t dir) const {
  std::lock_guard lock(rx_slots_mutex_);
  return rx_slots_[dir & 1];
}

// Reads rx_slots_ and, with grace_active, sync_rx_grace_ without locking them, so the caller must
// hold their mutexes; key_cache_mutex_ is taken here.
void SecureDatagramSession::prune_key_cache_locked(bool grace_active) {
  std::lock_guard cache_lock(key_cache_mutex_);
  // Loading first avoids a needless write to a shared cache line when the flag is already clear.
  if (unpruned_keys_.load(std::memory_order_relaxed)) unpruned_keys_.store(false, std::memory_order_relaxed);
  const std::uint32_t sending = send_epoch();
  for (std::uint8_t d = 0; d < 2; ++d) {
    const KeySlotSet* current = key_sets_[d].load(std::memory_order_acquire);
    if (current == nullptr) continue;
    std::unique_ptr<KeySlotSet> next;
    for (std::size_t i = 0; i < current->slots.size(); ++i) {
      const EpochKeySlot& slot = current->slots[i];
      if (!slot.valid) continue;
      // A slot stays if its epoch is being sent, or is valid among this direction's receive or
      // active grace slots. Sending 9 and receiving 8, a set with epochs 7 and 9 loses only 7.
      bool keep = slot.epoch == sending;
      for (const EpochRxSlot& rx : rx_slots_[d]) keep = keep || (rx.valid && rx.epoch == slot.epoch);
      if (grace_active) {
        for (const EpochRxSlot& rx : sync_rx_grace_.slots[d]) keep = keep || (rx.valid && rx.epoch == slot.epoch);
      }
      if (keep) continue;
      // Copied at the first slot to drop, so a pass that drops nothing publishes and retires
      // nothing.
      if (!next) next = std::make_unique<KeySlotSet>(*current);
      next->slots[i] = EpochKeySlot{};
    }
    if (next) publish_key_set_locked(d, std::move(next), nullptr);
  }
}

}  // namespace tarnwick::peers
