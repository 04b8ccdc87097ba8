#include "tarnwick/peers/secure_datagram.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#include "tarnwick/common/error_constructors.hpp"
#include "tarnwick/peers/hkdf.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::peers {

namespace {

constexpr std::string_view kLogTarget = "tarnwick::peers::secure_datagram";
constexpr std::uint32_t kMaxEpoch = UINT32_MAX;

void put_u32_be(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void put_u64_be(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}
std::uint32_t get_u32_be(const std::uint8_t* in) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | in[i];
  return v;
}
std::uint64_t get_u64_be(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

bool bit_of(const std::array<std::uint64_t, 4>& bitmap, std::uint64_t k) { return (bitmap[k / 64] >> (k % 64)) & 1; }
void set_bit(std::array<std::uint64_t, 4>& bitmap, std::uint64_t k) { bitmap[k / 64] |= std::uint64_t(1) << (k % 64); }

// Moves every bit `d` (1..255) places towards higher numbers; bits beyond 255 are lost. Packets mostly arrive in
// order (d == 1), so the whole-word part is usually a no-op and the bit part a carry through four words.
void shift_up(std::array<std::uint64_t, 4>& bitmap, std::uint64_t d) {
  const unsigned words = static_cast<unsigned>(d / 64);
  const unsigned bits = static_cast<unsigned>(d % 64);
  if (words != 0) {
    for (unsigned i = 4; i-- > 0;) bitmap[i] = i >= words ? bitmap[i - words] : 0;
  }
  if (bits != 0) {
    bitmap[3] = (bitmap[3] << bits) | (bitmap[2] >> (64 - bits));
    bitmap[2] = (bitmap[2] << bits) | (bitmap[1] >> (64 - bits));
    bitmap[1] = (bitmap[1] << bits) | (bitmap[0] >> (64 - bits));
    bitmap[0] <<= bits;
  }
}

// True when a slot expired.
bool expire_idle(std::array<std::array<EpochRxSlot, 2>, 2>& slots, std::uint64_t now) {
  bool expired = false;
  for (auto& dir : slots) {
    for (auto& slot : dir) {
      if (slot.valid && slot.last_rx_ms != 0 && now > slot.last_rx_ms && now - slot.last_rx_ms > kRxSlotIdleMs) {
        slot = EpochRxSlot{};
        expired = true;
      }
    }
  }
  return expired;
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) { return a > kMaxEpoch - b ? kMaxEpoch : a + b; }

// The last time at which a slot last written at `last_rx_ms` is still within its idle limit.
std::uint64_t idle_limit_of(std::uint64_t last_rx_ms) {
  return last_rx_ms > UINT64_MAX - kRxSlotIdleMs ? UINT64_MAX : last_rx_ms + kRxSlotIdleMs;
}

}  // namespace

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
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "xor";
}

bool ReplayWindow256::check(std::uint64_t seq) const {
  if (!valid || seq > max_seq) return true;
  const std::uint64_t k = max_seq - seq;
  if (k > 255) return false;
  return !bit_of(bitmap, k);
}

bool ReplayWindow256::check_and_mark(std::uint64_t seq) {
  if (!valid) {
    valid = true;
    max_seq = seq;
    bitmap = {};
    set_bit(bitmap, 0);
    return true;
  }
  if (seq > max_seq) {
    const std::uint64_t d = seq - max_seq;
    if (d > 255) {
      bitmap = {};
    } else {
      shift_up(bitmap, d);
    }
    max_seq = seq;
    set_bit(bitmap, 0);
    return true;
  }
  const std::uint64_t k = max_seq - seq;
  if (k > 255 || bit_of(bitmap, k)) return false;
  set_bit(bitmap, k);
  return true;
}

SecureDatagramSession::SecureDatagramSession(const RootKey& root_key, std::uint32_t session_generation,
                                             std::uint32_t send_epoch, std::string send_cipher_algorithm,
                                             std::string recv_cipher_algorithm, velmora::async::Clock& clock)
    : clock_(clock), session_generation_(session_generation), send_epoch_(send_epoch), send_epoch_started_ms_(0),
      root_key_(root_key), send_cipher_algorithm_(std::move(send_cipher_algorithm)),
      recv_cipher_algorithm_(std::move(recv_cipher_algorithm)) {
  send_epoch_started_ms_.store(now_ms());
}

SecureDatagramSession::~SecureDatagramSession() {
  // The owner of the session outlives every call into it, so no packet is still using a set here.
  for (auto& set : key_sets_) delete set.load(std::memory_order_acquire);
  OPENSSL_cleanse(root_key_.data(), root_key_.size());
}

std::uint64_t SecureDatagramSession::now_ms() const {
  const auto since = clock_.wall_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

DatagramError SecureDatagramSession::refuse(DatagramDrop reason, common::Error error) {
  drops_.add(reason);
  return DatagramError{reason, std::move(error)};
}

namespace {

template <class Set, class Slot = std::remove_cvref_t<decltype(std::declval<Set&>().slots[0])>>
const Slot* find_slot(const Set* set, std::uint32_t epoch, std::uint32_t generation) {
  if (set == nullptr) return nullptr;
  for (const Slot& slot : set->slots) {
    if (slot.valid && slot.epoch == epoch && slot.generation == generation) return &slot;
  }
  return nullptr;
}

}  // namespace

void SecureDatagramSession::publish_key_set_locked(std::uint8_t dir, std::unique_ptr<KeySlotSet> next,
                                                   HazardCell* cell) {
  const KeySlotSet* published = next.release();
  const KeySlotSet* old = key_sets_[dir].exchange(published, std::memory_order_acq_rel);
  // The caller's own cell moves to the new set first, so that it no longer holds the old one back.
  if (cell != nullptr) cell->protected_record.store(published, std::memory_order_seq_cst);
  retired_key_sets_.retire(old);
}

const SecureDatagramSession::EpochKeySlot& SecureDatagramSession::cached_slot_locked(std::uint32_t epoch,
                                                                                     std::uint8_t dir,
                                                                                     std::uint32_t generation,
                                                                                     HazardCell* cell) {
  dir &= 1;
  const KeySlotSet* current = key_sets_[dir].load(std::memory_order_acquire);
  if (const EpochKeySlot* hit = find_slot(current, epoch, generation)) {
    // Under the lock no writer can retire `current` before this store is visible to its scan.
    if (cell != nullptr) cell->protected_record.store(current, std::memory_order_seq_cst);
    return *hit;
  }
  std::uint8_t info[kTrafficKeyLabel.size() + 5];
  std::memcpy(info, kTrafficKeyLabel.data(), kTrafficKeyLabel.size());
  put_u32_be(info + kTrafficKeyLabel.size(), epoch);
  info[kTrafficKeyLabel.size() + 4] = dir;
  std::array<std::uint8_t, 32> key_256{};
  {
    RootKey root = current_root_key();
    if (!hkdf_sha256(root, {}, info, key_256) && RAND_bytes(key_256.data(), static_cast<int>(key_256.size())) != 1) {
      // Neither a derivation nor random bytes: nothing this process encrypts could be trusted any more.
      std::abort();
    }
    // (After a failed derivation the random key makes every packet of this epoch fail at the peer, never readable.)
    OPENSSL_cleanse(root.data(), root.size());
  }
  std::array<std::uint8_t, 16> key_128{};
  std::copy_n(key_256.begin(), 16, key_128.begin());
  auto send_cipher = tunnel::create_encryptor(send_cipher_algorithm_, key_128, key_256);
  auto recv_cipher = send_cipher_algorithm_ == recv_cipher_algorithm_
                         ? send_cipher
                         : tunnel::create_encryptor(recv_cipher_algorithm_, key_128, key_256);
  OPENSSL_cleanse(key_256.data(), key_256.size());
  OPENSSL_cleanse(key_128.data(), key_128.size());
  auto next = current != nullptr ? std::make_unique<KeySlotSet>(*current) : std::make_unique<KeySlotSet>();
  // Target: slot 1 when slot 0 holds another epoch, else slot 0 (empty, or the same epoch of another generation).
  auto& slots = next->slots;
  EpochKeySlot& target = slots[0].valid && slots[0].epoch != epoch ? slots[1] : slots[0];
  target.epoch = epoch;
  target.generation = generation;
  target.valid = true;
  target.send_cipher = std::move(send_cipher);
  target.recv_cipher = std::move(recv_cipher);
  const EpochKeySlot& answer = target;
  publish_key_set_locked(dir, std::move(next), cell);
  return answer;
}

std::shared_ptr<const tunnel::Encryptor> SecureDatagramSession::traffic_cipher(std::uint32_t epoch, std::uint8_t dir,
                                                                               std::uint32_t generation,
                                                                               bool for_send) {
  std::lock_guard lock(key_cache_mutex_);
  const EpochKeySlot& slot = cached_slot_locked(epoch, dir, generation, nullptr);
  return for_send ? slot.send_cipher : slot.recv_cipher;
}

const tunnel::Encryptor* SecureDatagramSession::lease_cipher(HazardCell& cell, std::uint32_t epoch, std::uint8_t dir,
                                                             std::uint32_t generation, bool for_send) {
  const KeySlotSet* set = protect_record(cell, key_sets_[dir & 1]);
  if (const EpochKeySlot* hit = find_slot(set, epoch, generation)) {
    return (for_send ? hit->send_cipher : hit->recv_cipher).get();
  }
  std::lock_guard lock(key_cache_mutex_);
  const EpochKeySlot& slot = cached_slot_locked(epoch, dir, generation, &cell);
  return (for_send ? slot.send_cipher : slot.recv_cipher).get();
}

RootKey SecureDatagramSession::current_root_key() const {
  std::shared_lock lock(root_key_mutex_);
  return root_key_;
}

DatagramResult<void> SecureDatagramSession::encrypt(std::uint8_t dir, tunnel::ZCPacket& packet) {
  dir &= 1;
  if (is_invalidated()) return velmora::err(refuse(DatagramDrop::Invalidated, common::Error::from_static("session invalidated")));
  const std::uint64_t now = now_ms();
  const std::uint64_t n = send_packets_since_epoch_.fetch_add(1, std::memory_order_acq_rel) + 1;
  const std::uint64_t started = send_epoch_started_ms_.load(std::memory_order_acquire);
  const std::uint64_t elapsed = now > started ? now - started : 0;
  if (n > kEpochPacketLimit || elapsed >= kEpochAgeLimitMs) {
    std::uint32_t e = send_epoch_.load(std::memory_order_acquire);
    if (send_epoch_.compare_exchange_strong(e, e + 1, std::memory_order_acq_rel)) {
      send_epoch_started_ms_.store(now, std::memory_order_release);
      send_packets_since_epoch_.store(0, std::memory_order_release);
    }
  }
  const std::uint32_t epoch = send_epoch_.load(std::memory_order_acquire);
  const std::uint64_t seq = send_seq_[dir].fetch_add(1, std::memory_order_acq_rel);
  std::uint8_t nonce[12];
  put_u32_be(nonce, epoch);
  put_u64_be(nonce + 4, seq);
  HazardCell& cell = this_thread_hazard_cell();
  HazardRelease release(cell);
  const tunnel::Encryptor* cipher = lease_cipher(cell, epoch, dir, session_generation(), true);
  auto done = cipher->encrypt_with_nonce(packet, std::span<const std::uint8_t>(nonce, 12));
  if (!done) {
    velmora::log::event(velmora::log::Level::Warn, kLogTarget, "secure datagram session encrypt failed, invalidating",
                        {{"e", tunnel::debug_string(done.error())}});
    invalidated_.store(true, std::memory_order_release);
    return velmora::err(refuse(DatagramDrop::EncryptFailed, common::Error::from_text(tunnel::display(done.error()))));
  }
  return {};
}

bool SecureDatagramSession::expire_idle_rx_locked(std::uint64_t now) {
  if (now <= rx_idle_horizon_ms_) return false;
  const bool expired = expire_idle(rx_slots_, now);
  std::uint64_t horizon = UINT64_MAX;
  for (const auto& dir : rx_slots_) {
    for (const EpochRxSlot& slot : dir) {
      if (slot.valid && slot.last_rx_ms != 0) horizon = std::min(horizon, idle_limit_of(slot.last_rx_ms));
    }
  }
  rx_idle_horizon_ms_ = horizon;
  return expired;
}

void SecureDatagramSession::touch_rx_locked(EpochRxSlot& slot, std::uint64_t now) {
  slot.last_rx_ms = now;
  // A later stamp keeps the horizon valid; an earlier one (the wall clock went back) lowers it.
  if (now != 0) rx_idle_horizon_ms_ = std::min(rx_idle_horizon_ms_, idle_limit_of(now));
}

bool SecureDatagramSession::admit_locked(std::uint8_t dir, std::uint32_t epoch, std::uint64_t seq, std::uint64_t now,
                                         bool commit) {
  // Whether the set of live receive epochs changed, so that cached keys may have lost their last user.
  bool changed = expire_idle_rx_locked(now);
  // Grace of a re-sync: answers for the epochs it holds until it expires.
  bool grace_active = false;
  bool decided = false;
  bool accepted = false;
  std::unique_lock<std::mutex> grace_lock;
  const std::uint64_t g = sync_rx_grace_expires_at_ms_.load(std::memory_order_acquire);
  if (g != 0) {
    if (now >= g) {
      sync_rx_grace_expires_at_ms_.store(0, std::memory_order_release);
      changed = true;
    } else {
      grace_lock = std::unique_lock(sync_rx_grace_mutex_);
      if (sync_rx_grace_.valid && now >= sync_rx_grace_.expires_at_ms) {
        sync_rx_grace_ = SyncRxGrace{};
        sync_rx_grace_expires_at_ms_.store(0, std::memory_order_release);
        changed = true;
      } else if (!sync_rx_grace_.valid) {
        sync_rx_grace_expires_at_ms_.store(0, std::memory_order_release);
        changed = true;
      } else {
        grace_active = true;
        changed = expire_idle(sync_rx_grace_.slots, now) || changed;
        for (EpochRxSlot& slot : sync_rx_grace_.slots[dir]) {
          if (slot.valid && slot.epoch == epoch) {
            if (!commit) return slot.window.check(seq);
            slot.last_rx_ms = now;
            accepted = slot.window.check_and_mark(seq);
            decided = true;
            break;
          }
        }
      }
    }
  }

  auto& s = rx_slots_[dir];
  auto limit = [&] {
    std::uint32_t m = std::max(s[0].epoch, send_epoch());
    if (s[1].valid) m = std::max(m, s[1].epoch);
    return saturating_add(m, kRxLookAheadEpochs);
  };
  if (decided) {
    // the grace slot answered
  } else if (!s[0].valid) {
    if (!commit) return true;
    s[0] = EpochRxSlot{epoch, ReplayWindow256{}, 0, true};
    touch_rx_locked(s[0], now);
    accepted = s[0].window.check_and_mark(seq);
    changed = true;
  } else if (epoch == s[0].epoch) {
    if (!commit) return s[0].window.check(seq);
    touch_rx_locked(s[0], now);
    accepted = s[0].window.check_and_mark(seq);
  } else if (s[1].valid && epoch == s[1].epoch) {
    if (!commit) return s[1].window.check(seq);
    touch_rx_locked(s[1], now);
    accepted = s[1].window.check_and_mark(seq);
  } else if (epoch <= s[0].epoch || epoch > limit()) {
    if (!commit) return false;
    accepted = false;
  } else {
    if (!commit) return true;
    s[1] = s[0];
    s[0] = EpochRxSlot{epoch, ReplayWindow256{}, 0, true};
    touch_rx_locked(s[0], now);
    accepted = s[0].window.check_and_mark(seq);
    changed = true;
  }
  if (!changed) return accepted;

  // Drop cached keys no live epoch needs any more.
  std::lock_guard cache_lock(key_cache_mutex_);
  const std::uint32_t sending = send_epoch();
  for (std::uint8_t d = 0; d < 2; ++d) {
    const KeySlotSet* current = key_sets_[d].load(std::memory_order_acquire);
    if (current == nullptr) continue;
    std::unique_ptr<KeySlotSet> next;
    for (std::size_t i = 0; i < current->slots.size(); ++i) {
      const EpochKeySlot& slot = current->slots[i];
      if (!slot.valid) continue;
      bool keep = slot.epoch == sending;
      for (const EpochRxSlot& rx : rx_slots_[d]) keep = keep || (rx.valid && rx.epoch == slot.epoch);
      if (grace_active) {
        for (const EpochRxSlot& rx : sync_rx_grace_.slots[d]) keep = keep || (rx.valid && rx.epoch == slot.epoch);
      }
      if (keep) continue;
      if (!next) next = std::make_unique<KeySlotSet>(*current);
      next->slots[i] = EpochKeySlot{};
    }
    if (next) publish_key_set_locked(d, std::move(next), nullptr);
  }
  return accepted;
}

DatagramResult<void> SecureDatagramSession::decrypt(std::uint8_t dir, tunnel::ZCPacket& packet) {
  dir &= 1;
  if (is_invalidated()) return velmora::err(refuse(DatagramDrop::Invalidated, common::Error::from_static("session invalidated")));
  auto payload = packet.payload();
  if (payload.size() < kSecureTailLen) return velmora::err(refuse(DatagramDrop::NoTail, common::Error::from_static("no tail")));
  const std::uint8_t* end = payload.data() + payload.size();
  const std::uint32_t epoch = get_u32_be(end - 12);
  const std::uint64_t seq = get_u64_be(end - 8);
  const std::uint8_t* header = packet.mut_peer_manager_header();
  const bool flagged = header != nullptr && (header[9] & tunnel::FLAG_ENCRYPTED) != 0;

  // One clock read serves the verdict and the commit: both belong to the same arrival.
  const std::uint64_t now = now_ms();
  std::optional<tunnel::EncryptionError> failure;
  if (!flagged) {
    failure = tunnel::EncryptionError{tunnel::EncryptionErrorKind::DecryptionFailed, 0, {}};
  } else {
    HazardCell& cell = this_thread_hazard_cell();
    HazardRelease release(cell);
    const tunnel::Encryptor* cipher = nullptr;
    {
      // The verdict and the cipher under one hold of the receive slots, so a commit on another thread cannot
      // drop the epoch's key in between (lock order: slots, then key cache).
      std::lock_guard slots_lock(rx_slots_mutex_);
      if (!admit_locked(dir, epoch, seq, now, false)) {
        return velmora::err(refuse(DatagramDrop::Replay, common::Error::from_static("replay rejected")));
      }
      cipher = lease_cipher(cell, epoch, dir, session_generation(), false);
    }
    auto decrypted = cipher->decrypt(packet);
    if (!decrypted) failure = std::move(decrypted.error());
  }
  if (failure) {
    const std::uint32_t n = consecutive_decrypt_failures_.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (n >= kAutoInvalidateFailures) {
      invalidated_.store(true, std::memory_order_release);
      velmora::log::event(velmora::log::Level::Warn, kLogTarget,
                          "secure datagram session auto-invalidated after consecutive decrypt failures",
                          {{"count", std::to_string(n)}});
    }
    return velmora::err(refuse(DatagramDrop::BadTag, common::Error::from_text(tunnel::display(*failure))));
  }
  // Written only when it changes: the line it shares is read by every packet on every thread.
  if (consecutive_decrypt_failures_.load(std::memory_order_relaxed) != 0) {
    consecutive_decrypt_failures_.store(0, std::memory_order_release);
  }
  bool accepted = false;
  {
    std::lock_guard slots_lock(rx_slots_mutex_);
    accepted = admit_locked(dir, epoch, seq, now, true);
  }
  if (!accepted) return velmora::err(refuse(DatagramDrop::Replay, common::Error::from_static("replay rejected")));
  return {};
}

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
      sync_rx_grace_.slots = rx_slots_;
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

}  // namespace tarnwick::peers
