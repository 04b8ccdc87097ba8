// The device id, the key pair and the key confirmation.
#include "service/config/device_id.hpp"

#include <sodium.h>

#include <algorithm>
#include <thread>

#include "service/config/config.hpp"
#include "service/config/config_file.hpp"
#include "service/config/settings.hpp"
#include "state.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/log/log.hpp"

namespace service::config {

namespace {

constexpr std::string_view kLogModule = "rvk_common::config";

std::string replace_spaces(std::string text) {
  std::replace(text.begin(), text.end(), ' ', '-');
  return text;
}

// Puts a newly made pair into the live record and stores it, on a thread of its own so that the caller (which may
// be the first-use load of CONFIG itself) does not wait for CONFIG's lock.
void store_key_pair_in_background(std::pair<velmora::Bytes, velmora::Bytes> pair) {
  // The live record's cell first (the bare cell: loading it here would take the lock a store may hold), so that
  // the count made next is destroyed before it at exit and its destructor waits for the store.
  (void)detail::config_cell();
  auto& stores = detail::background_stores();
  {
    std::lock_guard lock(stores.mutex);
    ++stores.running;
  }
  std::thread([pair = std::move(pair)]() mutable {
    {
      auto& cell = detail::live_config();
      std::unique_lock lock(cell.lock);
      // Made while the file could not be read, the pair fills in a missing one only: the file's pair, once it
      // reads, is the device's.
      detail::change_live(
          cell, "",
          [pair, fill_in = cell.unread.load()](Config& live) {
            if (fill_in && !live.key_pair.first.empty()) return false;
            live.key_pair = pair;
            return true;
          },
          Config::store, detail::ChangeKind::FillIn);
    }
    sodium_memzero(pair.first.data(), pair.first.size());
    auto& finished = detail::background_stores();
    std::lock_guard lock(finished.mutex);
    --finished.running;
    finished.finished.notify_all();
  }).detach();
}

}  // namespace

namespace detail {

KeyPairCache& key_pair_cache() {
  static KeyPairCache cache;
  return cache;
}

BackgroundStores& background_stores() {
  static BackgroundStores stores;
  return stores;
}

std::optional<velmora::Bytes> cached_or_stored_public_key() {
  auto& cache = key_pair_cache();
  std::lock_guard lock(cache.mutex);
  if (!cache.pair) {
    Config stored = Config::load();
    if (stored.key_pair.first.empty()) return std::nullopt;
    cache.pair = stored.key_pair;
  }
  return cache.pair->second;
}

}  // namespace detail

std::optional<std::array<std::uint8_t, 6>> choose_id_address(const std::vector<system_facts::LinkLayerAddress>& links) {
  for (const auto& link : links) {
    if (link.address.empty() || link.address.size() > 8) continue;
    std::array<std::uint8_t, 6> address{};
    std::copy_n(link.address.begin(), std::min<std::size_t>(6, link.address.size()), address.begin());
    if (std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0; })) continue;
    return address;
  }
  return std::nullopt;
}

std::uint32_t auto_id_number(const std::array<std::uint8_t, 6>& address) {
  const std::uint32_t number = (std::uint32_t{address[2]} << 24) | (std::uint32_t{address[3]} << 16) |
                               (std::uint32_t{address[4]} << 8) | std::uint32_t{address[5]};
  return number & 0x1FFFFFFFu;
}

std::optional<std::string> Config::get_auto_id() {
  auto links = system_facts::system_facts()->link_layer_addresses();
  if (!links) return std::nullopt;
  auto address = choose_id_address(*links);
  if (!address) return std::nullopt;
  const std::uint32_t number = auto_id_number(*address);
  VELMORA_LOG_INFO(kLogModule, "Generated id {}", number);
  return std::to_string(number);
}

std::optional<std::string> Config::gen_id() {
  if (builtin_settings().get("allow-hostname-as-id") != std::optional<std::string>("Y")) return get_auto_id();
  auto name = system_facts::system_facts()->host_name();
  if (!name || name->size() > 255 || !velmora::is_valid_utf8(*name)) {
    const std::string error = name ? std::string("host name is not valid UTF-8") : name.error().message;
    VELMORA_LOG_WARN(kLogModule, "Failed to get hostname, \"{}\", fallback to auto id", error);
    return get_auto_id();
  }
  return replace_spaces(*name);
}

std::string Config::get_id() {
  std::string id;
  {
    auto& cell = detail::live_config();
    std::shared_lock lock(cell.lock);
    id = cell.value.id;
    // A file that could not be read may hold the id: none is made over it.
    if (id.empty() && cell.unread.load()) return {};
  }
  if (!id.empty()) return id;
  auto made = Config::gen_id();
  if (!made) return {};
  auto& cell = detail::live_config();
  std::unique_lock lock(cell.lock);
  detail::change_live(
      cell, "",
      [id = *made](Config& live) {
        // Another caller may have made or set one meanwhile: that one stands.
        if (!live.id.empty()) return false;
        live.id = id;
        return true;
      },
      Config::store, detail::ChangeKind::FillIn);
  return cell.value.id;
}

void Config::set_id(std::string_view id) {
  if (!storable_texts("", {id})) return;
  auto& cell = detail::live_config();
  std::unique_lock lock(cell.lock);
  detail::change_live(
      cell, "",
      [id = std::string(id)](Config& live) {
        if (live.id == id) return false;
        live.id = id;
        return true;
      },
      Config::store);
}

std::pair<velmora::Bytes, velmora::Bytes> Config::get_key_pair() {
  // A file that could not be read at this moment (no descriptor left, an I/O error) may hold the device's pair: a
  // pair made now would be stored over it, in the live record and in the file, and the device's key would be lost.
  // The caller gets no key instead, and the next call reads the file again.
  return detail::key_pair(false);
}

std::pair<velmora::Bytes, velmora::Bytes> detail::key_pair(bool make_when_unreadable) {
  auto& cache = detail::key_pair_cache();
  // Held for the whole call, so that concurrent first calls make at most one pair.
  std::lock_guard lock(cache.mutex);
  if (cache.pair) return *cache.pair;
  // The file, not CONFIG: this also runs while CONFIG itself is being loaded.
  auto read = detail::load_config_file();
  if (read.condition == FileCondition::Unread && !make_when_unreadable) return {};
  const Config stored = std::move(read.record);
  std::pair<velmora::Bytes, velmora::Bytes> pair;
  if (!stored.key_pair.first.empty()) {
    pair = stored.key_pair;
  } else {
    VELMORA_LOG_INFO(kLogModule, "Generated new keypair for id: {}", stored.id);
    if (sodium_init() < 0) return {};
    velmora::Bytes public_key(crypto_sign_ed25519_PUBLICKEYBYTES);
    velmora::Bytes secret_key(crypto_sign_ed25519_SECRETKEYBYTES);
    crypto_sign_ed25519_keypair(public_key.data(), secret_key.data());
    pair = {secret_key, public_key};
    store_key_pair_in_background(pair);
    sodium_memzero(secret_key.data(), secret_key.size());
  }
  cache.pair = pair;
  return pair;
}

bool Config::get_key_confirmed() {
  auto& cell = detail::live_config();
  std::shared_lock lock(cell.lock);
  return cell.value.key_confirmed;
}

void Config::set_key_confirmed(bool confirmed) {
  auto& cell = detail::live_config();
  std::unique_lock lock(cell.lock);
  detail::change_live(
      cell, "",
      [confirmed](Config& live) {
        if (live.key_confirmed == confirmed) return false;
        live.key_confirmed = confirmed;
        if (!confirmed) live.keys_confirmed.clear();
        return true;
      },
      Config::store);
}

}  // namespace service::config
