#include "service/config/protection.hpp"

#include <sodium.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "service/config/config.hpp"
#include "service/config/util.hpp"
#include "service/system_facts/system_facts.hpp"
#include "state.hpp"
#include "velmora/base/base64.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/log/log.hpp"

namespace service::config {

namespace {

constexpr std::string_view kLogModule = "rvk_common::password_security";
constexpr std::uint8_t kSealVersion = 0x01;
constexpr std::size_t kNonceBytes = crypto_secretbox_NONCEBYTES;  // 24
constexpr std::size_t kMacBytes = crypto_secretbox_MACBYTES;      // 16
constexpr std::size_t kHeaderBytes = 1 + kNonceBytes + kMacBytes;  // 41

struct MachineUid {
  std::mutex preload_mutex;  // held while the one-time preload runs
  bool preloaded = false;
  std::mutex value_mutex;  // guards value
  std::optional<std::string> value;
  std::atomic<int> failures_logged{0};
};

MachineUid& machine_uid() {
  static MachineUid instance;
  return instance;
}

void set_uid(const std::string& uuid) {
  auto& uid = machine_uid();
  std::lock_guard lock(uid.value_mutex);
  if (!uid.value) uid.value = uuid;
}

std::optional<std::string> get_uid() {
  auto& uid = machine_uid();
  std::lock_guard lock(uid.value_mutex);
  return uid.value;
}

// Tries to read the machine UUID a few times before the first seal or open; 16 tries for root, whose daemon may
// start before the system can answer, else 8.
void preload_machine_uid() {
  const int tries = current_username_or_unknown() == "root" ? 16 : 8;
  auto facts = system_facts::system_facts();
  for (int attempt = 0; attempt < tries; ++attempt) {
    auto uuid = facts->machine_uuid();
    if (uuid) {
      set_uid(*uuid);
      return;
    }
    VELMORA_LOG_ERROR(kLogModule, "Failed to get machine uid in macOS retry #{}: {}", attempt, uuid.error().message);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

struct Key {
  unsigned char bytes[crypto_secretbox_KEYBYTES];
  explicit Key(const velmora::Bytes& source) {
    std::memset(bytes, 0, sizeof(bytes));
    std::memcpy(bytes, source.data(), std::min(source.size(), sizeof(bytes)));
  }
  ~Key() { sodium_memzero(bytes, sizeof(bytes)); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};

std::optional<velmora::Bytes> open_box(const unsigned char* box, std::size_t size, const unsigned char* nonce,
                                       const Key& key) {
  if (size < kMacBytes) return std::nullopt;
  velmora::Bytes plain(size - kMacBytes);
  if (crypto_secretbox_open_easy(plain.data(), box, size, nonce, key.bytes) != 0) return std::nullopt;
  return plain;
}

// The current form, then the legacy zero-nonce form.
std::optional<velmora::Bytes> open_with(const velmora::Bytes& data, const Key& key) {
  if (!data.empty() && data[0] == kSealVersion && data.size() >= kHeaderBytes) {
    if (auto plain = open_box(data.data() + 1 + kNonceBytes, data.size() - 1 - kNonceBytes, data.data() + 1, key)) {
      return plain;
    }
  }
  const unsigned char zero_nonce[kNonceBytes] = {};
  return open_box(data.data(), data.size(), zero_nonce, key);
}

std::optional<velmora::Bytes> decode_after_prefix(std::string_view text) {
  auto bytes = velmora::base64_decode(text.substr(2));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The text sealed behind a two-character prefix, opened under the machine key; none when it does not open.
std::optional<std::string> open_after_prefix(std::string_view text) {
  auto decoded = decode_after_prefix(text);
  if (!decoded) return std::nullopt;
  auto plain = machine_crypt(*decoded, CryptDirection::Open);
  if (!plain) return std::nullopt;
  return velmora::to_utf8_lossy(velmora::text_of(*plain));
}

}  // namespace

namespace detail {
void reset_machine_uid() {
  auto& uid = machine_uid();
  std::lock_guard preload(uid.preload_mutex);
  uid.preloaded = false;
  std::lock_guard lock(uid.value_mutex);
  uid.value.reset();
  uid.failures_logged = 0;
}
}  // namespace detail

velmora::Bytes machine_key_source() {
  auto& uid = machine_uid();
  {
    std::lock_guard preload(uid.preload_mutex);
    if (!uid.preloaded) {
      preload_machine_uid();
      uid.preloaded = true;
    }
  }
  if (auto value = get_uid()) return velmora::Bytes(value->begin(), value->end());
  auto uuid = system_facts::system_facts()->machine_uuid();
  if (uuid) {
    set_uid(*uuid);
    return velmora::Bytes(uuid->begin(), uuid->end());
  }
  if (uid.failures_logged.fetch_add(1) < 30) {
    VELMORA_LOG_ERROR(kLogModule, "Failed to get machine uid: {}", uuid.error().message);
  }
  // The key source must not be left empty (a key of zero bytes): here a pair is made even when the file could not
  // be read, as the machine key has always done.
  return detail::key_pair(true).second;
}

std::optional<velmora::Bytes> machine_crypt(const velmora::Bytes& data, CryptDirection direction) {
  if (sodium_init() < 0) return std::nullopt;
  const velmora::Bytes source = machine_key_source();
  if (direction == CryptDirection::Seal) {
    const Key key(source);
    velmora::Bytes sealed(kHeaderBytes + data.size());
    sealed[0] = kSealVersion;
    randombytes_buf(sealed.data() + 1, kNonceBytes);
    if (crypto_secretbox_easy(sealed.data() + 1 + kNonceBytes, data.data(), data.size(), sealed.data() + 1,
                              key.bytes) != 0) {
      return std::nullopt;
    }
    return sealed;
  }
  {
    const Key key(source);
    if (auto plain = open_with(data, key)) return plain;
  }
  // A text sealed while the UUID could not be read was sealed under the public key.
  auto fallback = detail::cached_or_stored_public_key();
  if (!fallback || *fallback == source) return std::nullopt;
  const Key key(*fallback);
  return open_with(data, key);
}

bool looks_protected(std::string_view text) {
  if (velmora::utf8_length(text) < 3 || !text.starts_with("00")) return false;
  auto decoded = decode_after_prefix(text);
  return decoded && decoded->size() >= 16;
}

std::string protect_text(std::string_view text, std::size_t max_chars) {
  if (looks_protected(text)) {
    VELMORA_LOG_ERROR(kLogModule, "Duplicate encryption!");
    return std::string(text);
  }
  if (velmora::utf8_length(text) > max_chars) return {};
  if (text.empty()) return {};
  auto sealed = machine_crypt(velmora::Bytes(text.begin(), text.end()), CryptDirection::Seal);
  if (!sealed) return std::string(text);
  return "00" + velmora::base64_encode(*sealed);
}

UnprotectResult unprotect_text(std::string_view text) {
  if (text.empty()) return {};
  if (velmora::utf8_length(text) <= 2) return {std::string(text), false, true};
  if (text.starts_with("00")) {
    if (auto opened = open_after_prefix(text)) return {std::move(*opened), true, false};
  }
  return {std::string(text), false, !looks_protected(text)};
}

UnprotectResult open_hash_storage_text(std::string_view text) {
  if (velmora::utf8_length(text) >= 3 && text.starts_with("01")) {
    if (auto opened = open_after_prefix(text)) return {std::move(*opened), true, false};
  }
  return {std::string(text), false, true};
}

std::string keep_or_protect_text(std::string_view new_text, std::string_view stored_text) {
  auto stored = unprotect_text(stored_text);
  if (stored.opened && stored.text == new_text) return std::string(stored_text);
  return protect_text(new_text, 128);
}

}  // namespace service::config
