// The per-packet steps of the secure session: sequence and epoch on the way out, the receive verdict and commit
// on the way in, and the cipher look-up (set-up, re-keys and key derivation are in secure_datagram_keys.cpp).
#include "tarnwick/peers/secure_datagram.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "velmora/base/byte_order.hpp"

namespace tarnwick::peers {

namespace {

constexpr std::uint32_t kMaxEpoch = UINT32_MAX;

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

[[gnu::hot]] bool ReplayWindow256::check(std::uint64_t seq) const {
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

// Read for every sealed and opened packet; the ages it measures are seconds long (epochs, idle slots, the
// grace window), so the clock as of its last tick will do, at a tenth of the cost of a precise reading.
[[gnu::hot]] std::uint64_t SecureDatagramSession::now_ms() const {
  const auto since = clock_.coarse_wall_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}


[[gnu::hot]]
const tunnel::Encryptor* SecureDatagramSession::lease_cipher(velmora::async::HazardCell& cell, std::uint32_t epoch,
                                                             std::uint8_t dir, std::uint32_t generation,
                                                             bool for_send) {
  const KeySlotSet* set = velmora::async::protect_record(cell, key_sets_[dir & 1]);
  if (const EpochKeySlot* hit = (set != nullptr ? set->find(epoch, generation) : nullptr)) {
    return (for_send ? hit->send_cipher : hit->recv_cipher).get();
  }
  std::lock_guard lock(key_cache_mutex_);
  const EpochKeySlot& slot = cached_slot_locked(epoch, dir, generation, &cell);
  return (for_send ? slot.send_cipher : slot.recv_cipher).get();
}

[[gnu::hot]] DatagramResult<void> SecureDatagramSession::encrypt(std::uint8_t dir, tunnel::ZCPacket& packet) {
  dir &= 1;
  if (is_invalidated()) return velmora::err(refuse_static(DatagramDrop::Invalidated, "session invalidated"));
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
  velmora::store_be32(nonce, epoch);
  velmora::store_be64(nonce + 4, seq);
  velmora::async::HazardCell& cell = velmora::async::this_thread_hazard_cell();
  velmora::async::HazardRelease release(cell);
  const tunnel::Encryptor* cipher = lease_cipher(cell, epoch, dir, session_generation(), true);
  auto done = cipher->encrypt_with_nonce(packet, std::span<const std::uint8_t>(nonce, 12));
  if (!done) return velmora::err(encrypt_failed(done.error()));
  return {};
}

[[gnu::hot]] bool SecureDatagramSession::expire_idle_rx_locked(std::uint64_t now) {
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

[[gnu::hot]] void SecureDatagramSession::touch_rx_locked(EpochRxSlot& slot, std::uint64_t now) {
  slot.last_rx_ms = now;
  // A later stamp keeps the horizon valid; an earlier one (the wall clock went back) lowers it.
  if (now != 0) rx_idle_horizon_ms_ = std::min(rx_idle_horizon_ms_, idle_limit_of(now));
}

[[gnu::hot]]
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
  if (!changed && !unpruned_keys_.load(std::memory_order_acquire)) return accepted;

  prune_key_cache_locked(grace_active);
  return accepted;
}

[[gnu::hot]] DatagramResult<void> SecureDatagramSession::decrypt(std::uint8_t dir, tunnel::ZCPacket& packet,
                                                    FailureCounting counting) {
  dir &= 1;
  if (is_invalidated()) return velmora::err(refuse_static(DatagramDrop::Invalidated, "session invalidated"));
  auto payload = packet.payload();
  if (payload.size() < kSecureTailLen) return velmora::err(refuse_static(DatagramDrop::NoTail, "no tail"));
  const std::uint8_t* end = payload.data() + payload.size();
  const std::uint32_t epoch = velmora::load_be32(end - 12);
  const std::uint64_t seq = velmora::load_be64(end - 8);
  const std::uint8_t* header = packet.mut_peer_manager_header();
  const bool flagged = header != nullptr && tunnel::header_has_flag(header, tunnel::FLAG_ENCRYPTED);

  // One clock read serves the verdict and the commit: both belong to the same arrival.
  const std::uint64_t now = now_ms();
  if (!flagged) {
    return velmora::err(
        decrypt_failed(tunnel::EncryptionError{tunnel::EncryptionErrorKind::DecryptionFailed, 0, {}}, counting));
  }
  {
    velmora::async::HazardCell& cell = velmora::async::this_thread_hazard_cell();
    velmora::async::HazardRelease release(cell);
    const tunnel::Encryptor* cipher = nullptr;
    {
      // The verdict and the cipher under one hold of the receive slots, so a commit on another thread cannot
      // drop the epoch's key in between (lock order: slots, then key cache).
      std::lock_guard slots_lock(rx_slots_mutex_);
      if (!admit_locked(dir, epoch, seq, now, false)) {
        return velmora::err(refuse_static(DatagramDrop::Replay, "replay rejected"));
      }
      cipher = lease_cipher(cell, epoch, dir, session_generation(), false);
    }
    auto decrypted = cipher->decrypt(packet);
    if (!decrypted) return velmora::err(decrypt_failed(decrypted.error(), counting));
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
  if (!accepted) return velmora::err(refuse_static(DatagramDrop::Replay, "replay rejected"));
  return {};
}

}  // namespace tarnwick::peers
