// The device fingerprint sent with the root updater's version check.
#include "service/config/fingerprint.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "service/config/config.hpp"
#include "service/config/device_id.hpp"
#include "service/system_facts/system_facts.hpp"
#include "state.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/base/utf8.hpp"

namespace service::config {

namespace {

// The fingerprint key the receiving server shares. Built in, but read through the option
// "velmora-fingerprint-key" (32 hexadecimal digits) when it is set, so that a deployment can change it.
constexpr std::uint8_t kDefaultFingerprintKey[16] = {'V', 'e', 'l', 'm', 'o', 'r', 'a', '-',
                                                     'F', 'P', '-', 'K', 'e', 'y', '0', '1'};

std::array<std::uint8_t, 16> fingerprint_key() {
  std::array<std::uint8_t, 16> key;
  std::copy(std::begin(kDefaultFingerprintKey), std::end(kDefaultFingerprintKey), key.begin());
  const std::string text = Config::get_option("velmora-fingerprint-key");
  if (text.size() != 32) return key;
  const auto parsed = velmora::from_hex(text);
  if (!parsed) return key;
  std::copy(parsed->begin(), parsed->end(), key.begin());
  return key;
}

// One 16-byte block under AES-128 alone (no chaining, no padding).
void encrypt_block(const std::array<std::uint8_t, 16>& key, const std::uint8_t* block, velmora::Bytes& out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::uint8_t encrypted[32];
  int written = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, encrypted, &written, block, 16);
  EVP_CIPHER_CTX_free(ctx);
  out.insert(out.end(), encrypted, encrypted + 16);
}

// Cuts a text to at most `bytes` bytes without splitting a character.
std::string cut_bytes(const std::string& text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string pad_right(std::string text, char fill, std::size_t chars) {
  const std::size_t length = velmora::utf8_length(text);
  if (length < chars) text.append(chars - length, fill);
  return text;
}

std::string mac_text() {
  auto facts = system_facts::system_facts();
  if (auto route = facts->default_route_mac_address(); route && !route->mac_address.empty()) return route->mac_address;
  auto links = facts->link_layer_addresses();
  if (!links) return {};
  auto address = choose_id_address(*links);
  if (!address) return {};
  return velmora::to_hex(*address, velmora::HexCase::Upper, ":");
}

struct FingerprintState {
  std::mutex mutex;  // held while the snapshot is taken
  bool taken = false;
  FingerprintInfo info;
  std::map<std::string, velmora::Bytes> cache;
};

FingerprintState& fingerprint_state() {
  static FingerprintState state;
  return state;
}

FingerprintInfo take_snapshot() {
  FingerprintInfo info;
  auto facts = system_facts::system_facts();
  const system_facts::CpuFacts cpus = facts->cpu_facts();
  info.values["eol"] = "\n";
  info.values["endianness"] = "LE";
  info.values["brand"] = cpus.logical.empty() ? "" : cpus.logical.front().brand;
  info.values["speed_max"] =
      cpus.logical.empty() ? "" : std::to_string(cpus.logical.front().frequency_hz / 1'000'000ULL);
  info.values["cores"] = std::to_string(cpus.logical.size());
  info.values["physical_cores"] = cpus.physical_cores ? std::to_string(*cpus.physical_cores) : "1";
  info.values["mem_total"] = "0";
  info.values["platform"] = "macos";
  info.values["arch"] = "x86_64";
  info.values["id"] = pad_right(cut_bytes(Config::get_id(), 16), ' ', 16);
  std::string mac = mac_text();
  mac.erase(std::remove(mac.begin(), mac.end(), ':'), mac.end());
  info.values["addr"] = pad_right(mac, '0', 16);
  return info;
}

}  // namespace

namespace detail {
void reset_fingerprint() {
  auto& state = fingerprint_state();
  std::lock_guard lock(state.mutex);
  state.taken = false;
  state.info = {};
  state.cache.clear();
}
}  // namespace detail

const FingerprintInfo& fingerprint_info() {
  auto& state = fingerprint_state();
  std::lock_guard lock(state.mutex);
  if (!state.taken) {
    state.info = take_snapshot();
    state.cache.clear();
    state.taken = true;
  }
  return state.info;
}

std::map<std::string, velmora::Bytes>& fingerprint_cache() {
  fingerprint_info();
  return fingerprint_state().cache;
}

velmora::Bytes hash_fingerprint_parts(const std::vector<std::string>& names) {
  const FingerprintInfo& info = fingerprint_info();
  std::string joined;
  for (const auto& name : names) {
    if (auto it = info.values.find(name); it != info.values.end()) joined += it->second;
  }
  const std::size_t n = joined.size();
  const std::string_view digest_input = n > 32 ? std::string_view(joined).substr(0, n - 32) : std::string_view();
  const std::string_view tail = n > 32 ? std::string_view(joined).substr(n - 32) : std::string_view(joined);
  velmora::Bytes result(crypto_hash_sha512_BYTES);
  crypto_hash_sha512(result.data(), reinterpret_cast<const unsigned char*>(digest_input.data()), digest_input.size());
  if (tail.empty()) return result;
  std::uint8_t a[16] = {};
  std::uint8_t b[16] = {};
  if (tail.size() == 32) {
    std::memcpy(a, tail.data(), 16);
    std::memcpy(b, tail.data() + 16, 16);
  } else if (tail.size() > 16) {
    std::memcpy(a, tail.data(), tail.size() - 16);
    std::memcpy(b, tail.data() + tail.size() - 16, 16);
  } else {
    std::memcpy(a, tail.data(), tail.size());
  }
  const auto key = fingerprint_key();
  encrypt_block(key, a, result);
  encrypt_block(key, b, result);
  return result;
}

}  // namespace service::config
